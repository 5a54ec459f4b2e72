/*
 * Sends tagged commands to the broker and timestamps what comes back, so that each arrival can be
 * matched to its send. A sequence number maps to a tag and the tag to a prebuilt payload; a
 * payload and a control frame both map back to the same tag index. The publisher moves bytes only
 * inside its own calls, while the two subscribers receive on the library's network thread and hand
 * their records over under a mutex. An MqttLibrary must exist before the first client and outlive
 * the last one.
 */
#include "mqtt_clients.h"

#include "testkit/wire.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace {

constexpr int keep_alive_seconds = 60;

// A client on the loopback broker that speaks MQTT 5, as the daemon does.
mosquitto* connect_client(int port, const std::string& id, void* self) {
  mosquitto* client = mosquitto_new(id.c_str(), true, self);
  if (client == nullptr) throw std::runtime_error("mosquitto_new failed");
  // Both options must be set before connecting: the version is part of the CONNECT packet.
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // Without it, Nagle's algorithm would hold our small publishes until the
  // broker's delayed ACK, and the bench would time its own socket.
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  if (const int rc = mosquitto_connect(client, "127.0.0.1", port, keep_alive_seconds); rc != MOSQ_ERR_SUCCESS) {
    // The throw leaves the owner's constructor, so its destructor will not run and free the
    // client.
    mosquitto_destroy(client);
    throw std::runtime_error(std::string("connect to broker: ") + mosquitto_strerror(rc));
  }
  return client;
}

// The value the daemon turns into `value_byte`: (val * 3) / 4 == value_byte.
unsigned val_for(std::uint8_t value_byte) { return (4u * value_byte + 2u) / 3u; }

std::vector<std::string> make_payloads() {
  std::vector<std::string> payloads;
  payloads.reserve(tag_count);
  for (std::uint32_t i = 0; i < tag_count; ++i) {
    const Tag tag = tag_of(i);
    // val_for rounds up what the daemon rounds down: value byte 17 gives (68 + 2) / 3 = 23, and 23
    // * 3 / 4 = 17.
    payloads.push_back(testkit::pwm_command(1, tag.mode, static_cast<int>(val_for(tag.value_byte))));
  }
  return payloads;
}

// The unsigned number right after `key` in `text`, or -1.
long number_after(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return -1;
  const char* begin = text.data() + at + key.size();
  long value = -1;
  // from_chars skips no spaces, so the digits must touch the key. It does take a minus sign, which
  // the caller has to reject.
  const auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  return ec == std::errc() ? value : -1;
}

}  // namespace

MqttLibrary::MqttLibrary() { mosquitto_lib_init(); }
MqttLibrary::~MqttLibrary() { mosquitto_lib_cleanup(); }

// Sequence 61700 wraps to index 260, which gives mode 4 and value byte 17; the last index, 61439,
// gives 255 and 255.
Tag tag_of(std::uint32_t seq) {
  const std::uint32_t index = seq % tag_count;
  return Tag{static_cast<std::uint8_t>(index % 256), static_cast<std::uint8_t>(16 + index / 256)};
}

// Undoes tag_of: mode 4 with value byte 17 gives 256 + 4 = 260.
int tag_index_of_frame(std::uint8_t type, std::uint8_t mode, std::uint8_t value_byte) {
  if (type != 1 || value_byte < 16) return -1;
  return (value_byte - 16) * 256 + mode;
}

const std::string& command_payload(std::uint32_t seq) {
  // The first call builds all 61440 strings, so make it before anything is timed.
  static const std::vector<std::string> payloads = make_payloads();
  return payloads[seq % tag_count];
}

int tag_index_of_payload(std::string_view payload) {
  const long mode = number_after(payload, "\"mode\":");
  const long val = number_after(payload, "\"val\":");
  if (mode < 0 || mode > 255 || val < 0) return -1;
  return tag_index_of_frame(1, static_cast<std::uint8_t>(mode), static_cast<std::uint8_t>((val * 3 / 4) & 0xFF));
}

Publisher::Publisher(int port, const std::string& id) : client_(connect_client(port, id, this)) {
  // Let the CONNACK come in before the first publish.
  for (int i = 0; i < 20; ++i) mosquitto_loop(client_, 10, 1);
}

Publisher::~Publisher() {
  mosquitto_disconnect(client_);
  mosquitto_destroy(client_);
  if (failures_ > 0) std::fprintf(stderr, "bench: %llu publishes failed\n", static_cast<unsigned long long>(failures_));
}

void Publisher::publish(const std::string& topic, const std::string& payload) {
  const int rc =
      mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
  if (rc != MOSQ_ERR_SUCCESS) ++failures_;
}

void Publisher::service() { mosquitto_loop(client_, 0, 1); }

void Publisher::flush(Nanos budget) {
  const Nanos deadline = now_ns() + budget;
  while (mosquitto_want_write(client_) && now_ns() < deadline) mosquitto_loop(client_, 10, 1);
}

FloorSubscriber::FloorSubscriber(int port, const std::string& id, const std::string& topic)
    : client_(connect_client(port, id, this)) {
  arrivals_.reserve(1 << 20);
  // Set before the network thread starts, so that no message finds the callback missing.
  mosquitto_message_callback_set(client_, &FloorSubscriber::on_message);
  mosquitto_subscribe(client_, nullptr, topic.c_str(), 0);
  mosquitto_loop_start(client_);
}

FloorSubscriber::~FloorSubscriber() {
  mosquitto_disconnect(client_);
  // Without force this joins the thread, which ends only once the client is disconnected.
  // Destroying comes last, so no callback runs on a freed client.
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void FloorSubscriber::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  // Taken before parsing and locking, so neither adds to the latency.
  const Nanos at = now_ns();
  auto* me = static_cast<FloorSubscriber*>(self);
  const std::string_view payload(static_cast<const char*>(message->payload),
                                 static_cast<std::size_t>(message->payloadlen));
  const int index = tag_index_of_payload(payload);
  std::lock_guard lock(me->mutex_);
  me->arrivals_.push_back({index, at});
  ++me->pending_;
}

std::vector<Arrival> FloorSubscriber::take() {
  std::vector<Arrival> out;
  // Allocated before the lock, so the network thread does not wait for it; the swap leaves
  // arrivals_ empty with this capacity.
  out.reserve(1 << 20);
  std::lock_guard lock(mutex_);
  out.swap(arrivals_);
  pending_ = 0;
  return out;
}

StatusSubscriber::StatusSubscriber(int port, const std::string& id) : client_(connect_client(port, id, this)) {
  mosquitto_message_callback_set(client_, &StatusSubscriber::on_message);
  mosquitto_loop_start(client_);
}

StatusSubscriber::~StatusSubscriber() {
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void StatusSubscriber::subscribe(const std::string& topic) { mosquitto_subscribe(client_, nullptr, topic.c_str(), 0); }
void StatusSubscriber::unsubscribe(const std::string& topic) { mosquitto_unsubscribe(client_, nullptr, topic.c_str()); }

void StatusSubscriber::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  const Nanos at = now_ns();
  auto* me = static_cast<StatusSubscriber*>(self);
  // Null for a payload that is not JSON; the lookups, the type tests and cJSON_Delete all accept
  // null.
  cJSON* document =
      cJSON_ParseWithLength(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(document, "body");
  const cJSON* north = cJSON_GetObjectItemCaseSensitive(body, "N");
  const cJSON* east = cJSON_GetObjectItemCaseSensitive(body, "E");
  // Commands on the same topic have no position: only status documents count.
  if (cJSON_IsString(north) && cJSON_IsString(east)) {
    std::lock_guard lock(me->mutex_);
    // Copies the strings, because cJSON_Delete frees them below.
    me->records_.push_back({at, north->valuestring, east->valuestring});
  }
  cJSON_Delete(document);
}

Nanos StatusSubscriber::first_with(const std::string& north, Nanos since) {
  std::lock_guard lock(mutex_);
  // Records stay in arrival order and are never removed, so the first match is the earliest one.
  for (const StatusRecord& r : records_) {
    if (r.at >= since && r.north == north) return r.at;
  }
  return -1;
}

std::size_t StatusSubscriber::count() {
  std::lock_guard lock(mutex_);
  return records_.size();
}
