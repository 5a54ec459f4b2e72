#include "broker_link.h"

#include "broker_reasons.h"
#include "clock.h"
#include "command_intake.h"
#include "command_turn.h"
#include "device_state.h"
#include "link_presence.h"
#include "link_state.h"
#include "output.h"
#include "receive_limit.h"
#include "service_notify.h"
#include "thread_annotations.h"
#include "watchdog.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

namespace {

// The documents that wait for the broker's acceptance (BrokerLink::held_).
constexpr std::size_t most_held = 2;

// The milliseconds left of the start-up window in which commands are
// dropped. The window is whole seconds of the monotonic clock; its end is
// the first second that the intake no longer counts in it.
std::int64_t start_window_left_ms() {
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_now().time_since_epoch()).count();
  std::int64_t end_second = now_ms / 1000;
  while (in_grace_window(end_second, gStart)) ++end_second;
  return std::max<std::int64_t>(0, end_second * 1000 - now_ms);
}

const char* file_or_null(const std::string& path) { return path.empty() ? nullptr : path.c_str(); }

// Turns on TLS when a CA bundle is set; the library checks the broker's
// certificate and host name by default. False when it could not.
bool set_up_tls(mosquitto* client, const BrokerSettings& broker) {
  if (broker.cafile.empty()) return true;
  const int result = mosquitto_tls_set(client, broker.cafile.c_str(), nullptr, file_or_null(broker.certfile),
                                       file_or_null(broker.keyfile), nullptr);
  if (result == MOSQ_ERR_SUCCESS) return true;
  report({"Failed to set up TLS: ", mosquitto_strerror(result)});
  return false;
}

// The library's own error reports (a certificate that fails verification,
// for one) say more than its result codes.
void on_log(mosquitto* /*client*/, void* /*link*/, int level, const char* text) {
  if (level == MOSQ_LOG_ERR) report({"mosquitto: ", text});
}

void report_connect_failure(int result) { report({"Failed to connect to broker: ", mosquitto_strerror(result)}); }

// The one line for a connection that the broker had accepted, and the
// link's state after it.
void report_loss(BrokerLink& link, const std::string& reason) {
  link.accepted = false;
  report({"Connection to broker lost: ", reason});
  link.state.lost(reason);
}

// Why the library ended a connection, in words.
std::string loss_reason(int result, int error) {
  if (result == MOSQ_ERR_ERRNO) return std::strerror(error);
  if (result == MOSQ_ERR_KEEPALIVE) return "no answer within the keep-alive";
  return mosquitto_strerror(result);
}

// How long the broker may leave data of ours unacknowledged before the
// connection counts as dead: a status document goes out every 3 s, so a
// link that stops carrying is noticed within about 8 s, while TCP's own
// retransmissions would take minutes, and a keep-alive of 60 s 90 s.
// Five seconds of unacknowledged data on a live mobile link would take
// five losses of the same segment in a row.
constexpr std::chrono::milliseconds unacknowledged_limit{5000};

// How long a connection's TCP handshake may go unanswered before the
// attempt starts afresh: the kernel retransmits a SYN after 1 s, then 2 s,
// 4 s..., so an attempt made during a dropout would be answered only at
// its next, ever later retransmission after the link returns. Restarted
// every 2 s, a SYN leaves at least every second.
constexpr std::chrono::milliseconds handshake_limit{2000};

void limit_unacknowledged(BrokerLink& link, int socket) {
  const auto limit = static_cast<unsigned int>(unacknowledged_limit.count());
  if (setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit) == 0 || link.user_timeout_refused) return;
  link.user_timeout_refused = true;
  report_error("TCP_USER_TIMEOUT on the broker socket", errno);
}

// The longest turn of the network loop, as in the library's own loop: how
// late a deadline below may be noticed.
constexpr std::chrono::milliseconds loop_turn{1000};
// The network loop's part of the farewell, within the signal thread's
// budget for the whole of it: the broker's acknowledgement of the
// unsubscription is waited for this long, the DISCONNECT leaves by the
// end, in turns this short.
constexpr std::chrono::milliseconds farewell_unsubscribe_limit{250};
constexpr std::chrono::milliseconds farewell_limit{400};
constexpr int farewell_poll_ms = 10;

// Tells the service manager that the daemon lives, when that is due.
void feed_service_watchdog(BrokerLink& link, std::chrono::steady_clock::time_point now) {
  if (link.liveness.due(now, link.watchdog.last_tick())) service_notify("WATCHDOG=1");
}

// Acknowledge every segment from the broker at once. A broker left as
// shipped has Nagle's algorithm on: it holds a command back while an earlier
// segment of its own is unacknowledged, and Linux delays our acknowledgement
// up to 40 ms, hoping to carry it on data we send. Linux also clears
// TCP_QUICKACK by itself, so it is set again after every turn of the loop.
// Only this socket: the setting is per connection.
void acknowledge_at_once(mosquitto* client, BrokerLink& link) {
  const int socket = mosquitto_socket(client);
  if (socket < 0) return;
  const int on = 1;
  if (setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) == 0 || link.quickack_refused) return;
  link.quickack_refused = true;
  report_error("TCP_QUICKACK on the broker socket", errno);
}

// The TCP state of the client's connection (TCP_ESTABLISHED...); nullopt
// without a socket. Under TLS the library goes on retrying its handshake
// on a closed socket without a word until the connect timeout, and its
// failed writes have already taken the socket's error, so the
// connection's state is what tells.
std::optional<int> tcp_state(mosquitto* client) {
  tcp_info info{};
  socklen_t size = sizeof info;
  const int socket = mosquitto_socket(client);
  if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  return info.tcpi_state;
}

// Why the connection can carry nothing more, once the kernel told of a
// removed address or route; empty while it can.
std::string stranded_by_address_change(mosquitto* client, BrokerLink& link) {
  if (!link.addresses.take_changes().removed) return "";
  const int socket = mosquitto_socket(client);
  return socket < 0 ? "" : link.addresses.connection_stranded(socket);
}

// How an attempt or connection ended.
enum class Ended : std::uint8_t {
  lost,        // refused, failed, dropped or lost (reported)
  unanswered,  // its TCP handshake had no answer within handshake_limit
  by_broker,   // the broker sent a DISCONNECT
  farewell,    // our own DISCONNECT at shutdown
  unusable,    // the library cannot go on (out of memory, ...)
};

// The end of a connection the library reported with `result` (not
// success), and its line: a connection the broker had accepted gets one
// with the reason, an attempt one unless the broker's refusal was told.
Ended library_ended(BrokerLink& link, int result, int error) {
  if (result == MOSQ_ERR_NOMEM || result == MOSQ_ERR_INVAL) {
    report({"Network loop ended: ", mosquitto_strerror(result)});
    return Ended::unusable;
  }
  if (link.accepted) {
    report_loss(link, loss_reason(result, error));
  } else if (!link.answered) {
    report_connect_failure(result);
  }
  return Ended::lost;
}

// The end of a connection whose socket the library closed without an
// error: the broker's DISCONNECT, or ours at shutdown.
Ended closed_without_error(BrokerLink& link) {
  if (link.is_leaving()) return Ended::farewell;
  if (link.accepted) {
    report_loss(link,
                "the broker ended the connection (" + std::string(mosquitto_reason_string(link.broker_reason)) + ")");
  }
  link.backoff.disconnected_by_broker();
  return Ended::by_broker;
}

// One connection, from its attempt to its end: runs the library's network
// loop in turns short enough for the connect deadline and the service
// manager's watchdog, and after each turn hears the kernel's address
// changes.
// The DISCONNECT of a clean shutdown, from the network loop alone. First
// the subscription ends, so that nothing more comes in: a socket closed
// with unread bytes sends a reset, on which the broker may drop the
// connection before it has read the DISCONNECT, and send the will. Then
// the DISCONNECT is written without reading: once one is asked for, the
// library takes any message still coming in as a protocol error and drops
// the connection before it has written it.
Ended say_farewell(mosquitto* client, BrokerLink& link) {
  const auto started = steady_now();
  link.unsubscribed = false;
  if (mosquitto_unsubscribe(client, nullptr, link.broker.device_id.c_str()) == MOSQ_ERR_SUCCESS) {
    while (!link.unsubscribed && steady_now() < started + farewell_unsubscribe_limit) {
      if (mosquitto_loop(client, farewell_poll_ms, 1) != MOSQ_ERR_SUCCESS) return Ended::farewell;
    }
  }
  if (mosquitto_disconnect(client) != MOSQ_ERR_SUCCESS) return Ended::farewell;
  while (mosquitto_socket(client) >= 0 && steady_now() < started + farewell_limit) {
    if (mosquitto_loop_write(client, 1) != MOSQ_ERR_SUCCESS) break;
    pollfd writable{mosquitto_socket(client), POLLOUT, 0};
    if (writable.fd >= 0) poll(&writable, 1, farewell_poll_ms);
  }
  return Ended::farewell;
}

Ended run_connection(mosquitto* client, BrokerLink& link) {
  link.answered = false;
  link.accepted = false;
  const auto started = steady_now();
  const auto deadline = started + std::chrono::seconds(link.broker.connect_timeout_seconds);
  bool closed_last_turn = false;
  for (;;) {
    if (link.accepted && link.is_leaving()) return say_farewell(client, link);
    const auto now = steady_now();
    feed_service_watchdog(link, now);
    if (!link.answered && now >= deadline) {
      // The library would wait for a CONNACK for ever: a broker that takes
      // the connection and never answers would hold the link.
      report({"Failed to connect to broker: no answer within ", Decimal(link.broker.connect_timeout_seconds), " s"});
      return Ended::lost;
    }
    const std::optional<int> state = tcp_state(client);
    if (state == TCP_SYN_SENT && now - started >= handshake_limit) {
      if (!link.unanswered_told) {
        report({"Failed to connect to broker: no answer to the connection within ",
                Decimal(static_cast<int>(handshake_limit.count() / 1000)), " s; trying again until one comes"});
      }
      link.unanswered_told = true;
      return Ended::unanswered;
    }
    if (state && state != TCP_SYN_SENT) link.unanswered_told = false;
    std::chrono::milliseconds turn = link.liveness.wait(now, loop_turn);
    if (!link.answered) turn = std::min(turn, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (state == TCP_SYN_SENT)
      turn = std::min(turn, std::chrono::ceil<std::chrono::milliseconds>(started + handshake_limit - now));
    const int result = mosquitto_loop(client, static_cast<int>(std::max<std::int64_t>(turn.count(), 1)), 1);
    const int error = errno;
    link.intake.end_turn(client, result);
    // The library closes the socket without an error only when a
    // DISCONNECT went one way or the other.
    if (result == MOSQ_ERR_SUCCESS && mosquitto_socket(client) < 0) return closed_without_error(link);
    if (result != MOSQ_ERR_SUCCESS) return library_ended(link, result, error);
    if (const std::string stranded = stranded_by_address_change(client, link); !stranded.empty()) {
      if (link.accepted) {
        report_loss(link, stranded);
      } else {
        report({"Failed to connect to broker: ", stranded});
      }
      return Ended::lost;
    }
    if (!link.answered && tcp_state(client) == TCP_CLOSE) {
      // The library gets one more turn to read why, if the broker said.
      if (closed_last_turn) {
        report({"Failed to connect to broker: the connection closed before the broker answered"});
        return Ended::lost;
      }
      closed_last_turn = true;
    }
    acknowledge_at_once(client, link);
  }
}

// Waits `pause` before the next attempt, feeding the service manager's
// watchdog meanwhile. A new address or route ends the wait: the link that
// failed for want of one may work now.
void pause_link(BrokerLink& link, std::chrono::milliseconds pause) {
  const auto until = steady_now() + pause;
  for (auto now = steady_now(); now < until; now = steady_now()) {
    feed_service_watchdog(link, now);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    const auto turn = std::max(link.liveness.wait(now, std::min(left, loop_turn)), std::chrono::milliseconds(1));
    pollfd kernel{link.addresses.fd(), POLLIN, 0};
    // A descriptor of -1 is skipped: the poll is then a plain sleep.
    if (poll(&kernel, 1, static_cast<int>(turn.count())) > 0 && link.addresses.take_changes().added) return;
  }
}

// The library sends CONNECT's properties on every connection, but takes
// them only from its blocking connect, which would hold the start on a
// broker that drops our SYNs (the kernel's two minutes) or never finishes
// the TLS handshake (for ever). Handed port -1, that call keeps the
// properties and refuses the port before it touches the network; every
// attempt then goes through the non-blocking connect.
int keep_connect_properties(mosquitto* client, const BrokerSettings& broker, const mosquitto_property* properties) {
  const int result = mosquitto_connect_bind_v5(client, broker.nodes.front().host.c_str(), -1, broker.keep_alive_seconds,
                                               nullptr, properties);
  return result == MOSQ_ERR_INVAL ? MOSQ_ERR_SUCCESS : result;
}

// An attempt to the rotation's current target, without blocking: the
// connect timeout bounds it, TLS handshake included, and the loop keeps
// turning meanwhile. None while no node's name has been looked up.
void start_attempt(mosquitto* client, BrokerLink& link) {
  link.attempt_started();
  const std::vector<std::string> failures = link.rotation.take_failures();
  for (const std::string& failure : failures) report({"Failed to look up broker node ", failure});
  link.lookup_failed = !failures.empty();
  if (!link.rotation.ready()) return;
  const BrokerTarget& target = link.rotation.current();
  link.state.connecting(target.name);
  // Drained now: a removal told before this attempt is no news to it.
  link.addresses.take_changes();
  const int result =
      mosquitto_connect_bind_async(client, target.connect_to.c_str(), target.port, link.broker.keep_alive_seconds,
                                   target.bind_to.empty() ? nullptr : target.bind_to.c_str());
  // -1 after a failed attempt: then no socket is watched.
  const int socket = mosquitto_socket(client);
  receive_limit_watch(socket, link.broker.cafile.empty() ? BrokerTransport::tcp : BrokerTransport::tls,
                      static_cast<std::uint32_t>(link.broker.max_packet_size));
  if (result != MOSQ_ERR_SUCCESS) {
    report_connect_failure(result);
    return;
  }
  limit_unacknowledged(link, socket);
}

// The next attempt, to the next node or address.
void connect_next(mosquitto* client, BrokerLink& link) {
  if (link.rotation.advance()) trace({"Moving to broker node ", link.rotation.current().name});
  start_attempt(client, link);
}

// How often the link looks again while every node's name is being looked
// up.
constexpr std::chrono::milliseconds lookup_recheck{20};

// The wait before the next attempt after `ended`.
std::chrono::milliseconds wait_after(BrokerLink& link, std::optional<Ended> ended) {
  if (ended == Ended::unanswered) link.backoff.handshake_unanswered();
  if (!ended && !link.rotation.ready() && !link.lookup_failed) return lookup_recheck;
  return link.backoff.next_wait();
}

void on_unsubscribe(mosquitto* /*client*/, void* link, int /*mid*/) {
  static_cast<BrokerLink*>(link)->unsubscribed = true;
}

void on_disconnect(mosquitto* /*client*/, void* link, int reason, const mosquitto_property* /*properties*/) {
  auto& self = *static_cast<BrokerLink*>(link);
  self.broker_reason = reason;
  self.connection_ended();
}

// The network loop of `client`, which the link created.
void run_loop(mosquitto* client, BrokerLink& link) {
  for (;;) {
    // Without a socket the last attempt failed at once (reported), or no
    // name has been looked up yet.
    std::optional<Ended> ended;
    if (mosquitto_socket(client) >= 0) ended = run_connection(client, link);
    if (ended == Ended::unusable) return;
    if (ended == Ended::farewell || link.is_leaving()) {
      // The signal thread ends the process; the loop feeds the service
      // manager until it does.
      for (;;) pause_link(link, loop_turn);
    }
    pause_link(link, wait_after(link, ended));
    connect_next(client, link);
  }
}

// Installs the callbacks, TLS, the credentials, the largest packet and the
// will on `client`.
LinkStart set_up_client(mosquitto* client, BrokerLink& link) {
  const BrokerSettings& broker = link.broker;
  mosquitto_connect_callback_set(client, on_connect);
  mosquitto_message_callback_set(client, on_message);
  mosquitto_disconnect_v5_callback_set(client, on_disconnect);
  mosquitto_unsubscribe_callback_set(client, on_unsubscribe);
  mosquitto_log_callback_set(client, on_log);
  if (!set_up_tls(client, broker)) return LinkStart::tls_refused;
  if (broker.user) {
    mosquitto_username_pw_set(client, broker.user->c_str(), broker.password ? broker.password->c_str() : nullptr);
  }
  mosquitto_property* properties = nullptr;
  if (const int added = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                                     static_cast<std::uint32_t>(broker.max_packet_size));
      added != MOSQ_ERR_SUCCESS) {
    report({"Failed to set the largest packet: ", mosquitto_strerror(added)});
    return LinkStart::no_client;
  }
  const int kept = keep_connect_properties(client, broker, properties);
  mosquitto_property_free_all(&properties);
  if (kept != MOSQ_ERR_SUCCESS) {
    report({"Failed to set the largest packet: ", mosquitto_strerror(kept)});
    return LinkStart::no_client;
  }
  // The broker publishes it when a connection ends without our DISCONNECT.
  const std::string offline = offline_document(broker.device_id);
  if (const int set = mosquitto_will_set(client, presence_topic(broker.device_id).c_str(),
                                         static_cast<int>(offline.size()), offline.data(), 1, true);
      set != MOSQ_ERR_SUCCESS) {
    report({"Failed to set the will: ", mosquitto_strerror(set)});
    return LinkStart::no_client;
  }
  return LinkStart::started;
}

}  // namespace

BrokerLink::BrokerLink(BrokerSettings broker_settings, CommandIntake& command_intake, const StopWatchdog& stop_watchdog,
                       ServiceLiveness service_liveness, JitterDraw draw)
    : broker(std::move(broker_settings)),
      intake(command_intake),
      watchdog(stop_watchdog),
      rotation(broker.nodes, !broker.cafile.empty(), resolver),
      backoff(broker.backoff, std::move(draw)),
      liveness(service_liveness) {}

bool BrokerLink::create_client() {
  mosquitto_lib_init();
  mosquitto* client = mosquitto_new(nullptr, true, this);
  if (client == nullptr) {
    report({"Failed to create Mosquitto client"});
    return false;
  }
  // The heartbeat publishes from a thread of our own, beside the loop.
  mosquitto_threaded_set(client, true);
  // Our small status documents and subscriptions go out at once instead of
  // waiting for the broker's acknowledgement of the last one.
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  // Fails only for a version the library does not know.
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  const MutexLock lock(client_mutex_);
  client_ = client;
  return true;
}

LinkStart BrokerLink::start() {
  mosquitto* client = nullptr;
  {
    const MutexLock lock(client_mutex_);
    client = client_;
  }
  if (client == nullptr) return LinkStart::no_client;
  const LinkStart set_up = set_up_client(client, *this);
  if (set_up == LinkStart::started) start_attempt(client, *this);
  return set_up;
}

void BrokerLink::run() {
  mosquitto* client = nullptr;
  {
    const MutexLock lock(client_mutex_);
    client = client_;
  }
  if (client != nullptr) run_loop(client, *this);
}

void BrokerLink::destroy_client() {
  {
    const MutexLock lock(client_mutex_);
    if (client_ != nullptr) mosquitto_destroy(client_);
    client_ = nullptr;
  }
  mosquitto_lib_cleanup();
}

void BrokerLink::publish_now(std::string_view text) {
  mosquitto_publish(client_, nullptr, broker.device_id.c_str(), static_cast<int>(text.size()), text.data(), 0, false);
}

// A presence document: retained, so that a console that subscribes later
// learns it, and QoS 1, as the console expects: the broker acknowledges
// each one.
void BrokerLink::publish_presence(const std::string& text) {
  if (text.empty()) return;
  mosquitto_publish(client_, nullptr, presence_topic(broker.device_id).c_str(), static_cast<int>(text.size()),
                    text.data(), 1, true);
}

void BrokerLink::attempt_started() {
  const MutexLock lock(client_mutex_);
  publishing_ = false;
  held_.clear();
}

void BrokerLink::connection_accepted() {
  const MutexLock lock(client_mutex_);
  publishing_ = true;
  publish_presence(online_document(broker.device_id, start_window_left_ms()));
  for (const std::string& text : held_) publish_now(text);
  held_.clear();
}

void BrokerLink::connection_ended() {
  const MutexLock lock(client_mutex_);
  if (!leaving_) return;
  farewell_done_ = true;
  farewell_progress_.notify_all();
}

bool BrokerLink::is_leaving() {
  const MutexLock lock(client_mutex_);
  return leaving_;
}

void BrokerLink::publish(std::string_view text) {
  const MutexLock lock(client_mutex_);
  if (client_ == nullptr) return;
  if (publishing_) {
    publish_now(text);
    return;
  }
  if (held_.size() == most_held) held_.pop_front();
  held_.emplace_back(text);
}

void BrokerLink::farewell(std::chrono::milliseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  const MutexLock lock(client_mutex_);
  leaving_ = true;
  if (client_ == nullptr || !publishing_) return;
  // Queued, it also wakes the network loop, which sends the DISCONNECT
  // behind it (say_farewell): the broker retains the offline document
  // before the DISCONNECT tells it to drop the will.
  publish_presence(offline_document(broker.device_id));
  farewell_progress_.wait_until(client_mutex_, until, [this]() REQUIRES(client_mutex_) { return farewell_done_; });
}

void on_connect(mosquitto* client, void* link, int result) {
  auto& self = *static_cast<BrokerLink*>(link);
  self.answered = true;
  if (result != 0) {
    report({"Connection failed with code ", Decimal(result)});
    report_broker_refusal(result);
    return;
  }
  self.backoff.connected();
  self.accepted = true;
  self.connection_accepted();
  self.state.connected(self.rotation.current().name, local_address_of(mosquitto_socket(client)));
  trace({"Connected to broker"});
  mosquitto_subscribe(client, nullptr, self.broker.device_id.c_str(), 0);
}

void on_message(mosquitto* client, void* link, const mosquitto_message* message) {
  const auto& self = *static_cast<const BrokerLink*>(link);
  // Only a broker that ignores our largest packet sends one this big; it is
  // dropped before anything copies or parses it.
  if (message->payloadlen > self.broker.max_packet_size) {
    report({"Dropped a message of ", Decimal(message->payloadlen), " bytes: larger than ",
            Decimal(self.broker.max_packet_size)});
    return;
  }
  if (message->retain) {
    drop_retained(message->topic);
    return;
  }
  const auto* bytes = static_cast<const char*>(message->payload);
  const std::string_view payload = bytes != nullptr && message->payloadlen > 0
                                       ? std::string_view(bytes, static_cast<std::size_t>(message->payloadlen))
                                       : std::string_view();
  // The monotonic clock: the first time synchronisation of a board without
  // a battery-backed clock would otherwise move the grace window by hours.
  self.intake.take(payload, monotonic_seconds(), broker_socket_has_more(client));
}

int mqtt_init(BrokerLink& link) { return link.create_client() ? 0 : -1; }

LinkStart mqtt_create(BrokerLink& link) { return link.start(); }

void mqtt_cycle(BrokerLink& link) { link.run(); }

void mqtt_clean(BrokerLink& link) { link.destroy_client(); }
