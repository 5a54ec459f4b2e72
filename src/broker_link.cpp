#include "broker_link.h"

#include "clock.h"
#include "command_intake.h"
#include "command_turn.h"
#include "output.h"
#include "service_notify.h"
#include "thread_annotations.h"
#include "watchdog.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <utility>

mosquitto* mosq = nullptr;

namespace {

// Guards `mosq` against its destruction while the heartbeat publishes; the
// library itself serialises the heartbeat's publish with the network loop.
Mutex client_mutex;

// Whether the broker accepted the current connection, and what was
// published before it did. A publish sent right behind CONNECT reaches a
// broker that refuses the connection after it closed it; its reset then
// drops the unread refusal, whose reason the daemon would never see (a
// "Broken pipe" instead of the broker's code). So documents wait for the
// acceptance: two at most, the start-up document and the heartbeat's first,
// which come together at start; a new attempt drops what an earlier one
// held, as a publish while disconnected always was.
bool accepted GUARDED_BY(client_mutex) = false;
constexpr std::size_t most_held = 2;
std::deque<std::pair<std::string, std::string>> held GUARDED_BY(client_mutex);

void publish_now(const std::string& topic, std::string_view text) REQUIRES(client_mutex) {
  mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 0, false);
}

void attempt_started() {
  const MutexLock lock(client_mutex);
  accepted = false;
  held.clear();
}

void connection_accepted() {
  const MutexLock lock(client_mutex);
  accepted = true;
  for (const auto& [topic, text] : held) publish_now(topic, text);
  held.clear();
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

// The longest turn of the network loop, as in the library's own loop: how
// late a deadline below may be noticed.
constexpr std::chrono::milliseconds loop_turn{1000};

// Tells the service manager that the daemon lives, when that is due.
void feed_service_watchdog(BrokerLink& link, std::chrono::steady_clock::time_point now) {
  if (link.liveness.due(now, watchdog_last_tick())) service_notify("WATCHDOG=1");
}

// Acknowledge every segment from the broker at once. A broker left as
// shipped has Nagle's algorithm on: it holds a command back while an earlier
// segment of its own is unacknowledged, and Linux delays our acknowledgement
// up to 40 ms, hoping to carry it on data we send. Linux also clears
// TCP_QUICKACK by itself, so it is set again after every turn of the loop.
// Only this socket: the setting is per connection.
void acknowledge_at_once(mosquitto* client) {
  static bool reported = false;
  const int socket = mosquitto_socket(client);
  if (socket < 0) return;
  const int on = 1;
  if (setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) == 0 || reported) return;
  // A socket that refuses it once refuses it every time: one line is enough.
  reported = true;
  report_error("TCP_QUICKACK on the broker socket", errno);
}

// True when the attempt's TCP connection has ended before the broker
// answered (refused, reset, closed). Under TLS the library goes on retrying
// its handshake on such a socket without a word until the connect timeout,
// and its failed writes have already taken the socket's error, so the
// connection's state is what tells.
bool connection_closed(mosquitto* client) {
  tcp_info info{};
  socklen_t size = sizeof info;
  const int socket = mosquitto_socket(client);
  return socket >= 0 && getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
}

// One connection, from its attempt to its end: runs the library's network
// loop in turns short enough for the connect deadline and the service
// manager's watchdog. Returns the library's result that ended it.
int run_connection(mosquitto* client, BrokerLink& link) {
  link.answered = false;
  const auto deadline = steady_now() + std::chrono::seconds(link.broker.connect_timeout_seconds);
  bool closed_last_turn = false;
  for (;;) {
    const auto now = steady_now();
    feed_service_watchdog(link, now);
    if (!link.answered && now >= deadline) {
      // The library would wait for a CONNACK for ever: a broker that takes
      // the connection and never answers would hold the link.
      report({"Failed to connect to broker: no answer within ", Decimal(link.broker.connect_timeout_seconds), " s"});
      return MOSQ_ERR_CONN_LOST;
    }
    std::chrono::milliseconds turn = link.liveness.wait(now, loop_turn);
    if (!link.answered) turn = std::min(turn, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    const int result = mosquitto_loop(client, static_cast<int>(turn.count()), 1);
    command_turn_end(client, result);
    if (result == MOSQ_ERR_SUCCESS && mosquitto_socket(client) < 0) {
      // The library closes the socket without an error only when the
      // broker sent a DISCONNECT.
      link.backoff.disconnected_by_broker();
      return MOSQ_ERR_NO_CONN;
    }
    if (result != MOSQ_ERR_SUCCESS) {
      // A connection lost after the broker answered is retried quietly, as
      // is one the broker refused: on_connect has reported that.
      if (!link.answered) report_connect_failure(result);
      return result;
    }
    if (!link.answered && connection_closed(client)) {
      // The library gets one more turn to read why, if the broker said.
      if (closed_last_turn) {
        report({"Failed to connect to broker: the connection closed before the broker answered"});
        return MOSQ_ERR_CONN_LOST;
      }
      closed_last_turn = true;
    }
    acknowledge_at_once(client);
  }
}

// Waits `pause` before the next attempt, feeding the service manager's
// watchdog meanwhile.
void pause_link(BrokerLink& link, std::chrono::milliseconds pause) {
  const auto until = steady_now() + pause;
  for (auto now = steady_now(); now < until; now = steady_now()) {
    feed_service_watchdog(link, now);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    const auto turn = std::max(link.liveness.wait(now, std::min(left, loop_turn)), std::chrono::milliseconds(1));
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(turn);
    Delay_Ms(static_cast<std::int32_t>(whole_seconds.count()),
             static_cast<std::int32_t>((turn - whole_seconds).count()));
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
// turning meanwhile.
void start_attempt(mosquitto* client, BrokerLink& link) {
  attempt_started();
  const BrokerTarget& target = link.rotation.current();
  if (const int result =
          mosquitto_connect_bind_async(client, target.connect_to.c_str(), target.port, link.broker.keep_alive_seconds,
                                       target.bind_to.empty() ? nullptr : target.bind_to.c_str());
      result != MOSQ_ERR_SUCCESS)
    report_connect_failure(result);
}

// The next attempt, to the next node or address.
void connect_next(mosquitto* client, BrokerLink& link) {
  if (link.rotation.advance()) trace({"Moving to broker node ", link.rotation.current().name});
  start_attempt(client, link);
}

}  // namespace

BrokerLink::BrokerLink(BrokerSettings broker_settings, CameraSettings camera_settings, ServiceLiveness service_liveness,
                       JitterDraw draw)
    : broker(std::move(broker_settings)),
      camera(std::move(camera_settings)),
      rotation(broker.nodes, !broker.cafile.empty()),
      backoff(broker.backoff, std::move(draw)),
      liveness(service_liveness) {}

int mqtt_init() {
  mosquitto_lib_init();
  mosq = mosquitto_new(nullptr, true, nullptr);
  if (mosq == nullptr) {
    report({"Failed to create Mosquitto client"});
    return -1;
  }
  // The heartbeat publishes from a thread of our own, beside the loop.
  mosquitto_threaded_set(mosq, true);
  // Our small status documents and subscriptions go out at once instead of
  // waiting for the broker's acknowledgement of the last one.
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  return mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
}

LinkStart mqtt_create(mosquitto* client, BrokerLink& link) {
  if (client == nullptr) return LinkStart::no_client;
  const BrokerSettings& broker = link.broker;
  mosquitto_user_data_set(client, &link);
  mosquitto_connect_callback_set(client, on_connect);
  mosquitto_message_callback_set(client, on_message);
  mosquitto_log_callback_set(client, on_log);
  if (!set_up_tls(client, broker)) return LinkStart::tls_refused;
  if (broker.has_user) {
    mosquitto_username_pw_set(client, broker.user.c_str(), broker.has_password ? broker.password.c_str() : nullptr);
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
  start_attempt(client, link);
  return LinkStart::started;
}

void on_connect(mosquitto* client, void* link, int result) {
  auto& self = *static_cast<BrokerLink*>(link);
  self.answered = true;
  if (result != 0) {
    report({"Connection failed with code ", Decimal(result)});
    return;
  }
  self.backoff.connected();
  connection_accepted();
  trace({"Connected to broker"});
  mosquitto_subscribe(client, nullptr, self.broker.topic.c_str(), 0);
}

void on_message(mosquitto* /*client*/, void* link, const mosquitto_message* message) {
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
  take_command(payload, monotonic_seconds(), self.camera);
}

void mqtt_cycle(mosquitto* client, BrokerLink& link) {
  if (client == nullptr) return;
  for (;;) {
    // Without a socket the last attempt failed at once, and was reported.
    if (mosquitto_socket(client) >= 0) {
      const int result = run_connection(client, link);
      if (result == MOSQ_ERR_NOMEM || result == MOSQ_ERR_INVAL) {
        report({"Network loop ended: ", mosquitto_strerror(result)});
        return;
      }
    }
    pause_link(link, link.backoff.next_wait());
    connect_next(client, link);
  }
}

void mqtt_clean(mosquitto* client) {
  {
    const MutexLock lock(client_mutex);
    if (client != nullptr) mosquitto_destroy(client);
    mosq = nullptr;
  }
  mosquitto_lib_cleanup();
}

void broker_publish(const std::string& topic, std::string_view text) {
  const MutexLock lock(client_mutex);
  if (mosq == nullptr) return;
  if (accepted) {
    publish_now(topic, text);
    return;
  }
  if (held.size() == most_held) held.pop_front();
  held.emplace_back(topic, std::string(text));
}
