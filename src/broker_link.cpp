#include "broker_link.h"

#include "clock.h"
#include "command_intake.h"
#include "output.h"
#include "thread_annotations.h"

#include <mosquitto.h>

#include <algorithm>

mosquitto* mosq = nullptr;

namespace {

// Guards `mosq` against its destruction while the heartbeat publishes; the
// library itself serialises the heartbeat's publish with the network loop.
Mutex client_mutex;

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

}  // namespace

std::int32_t ReconnectBackoff::next_wait() {
  const std::int32_t wait = seconds_;
  seconds_ = std::min(seconds_ * 2, max_seconds);
  return wait;
}

int mqtt_init() {
  mosquitto_lib_init();
  mosq = mosquitto_new(nullptr, true, nullptr);
  if (mosq == nullptr) {
    report({"Failed to create Mosquitto client"});
    return -1;
  }
  // The heartbeat publishes from a thread of our own, beside the loop.
  mosquitto_threaded_set(mosq, true);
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
  const int result = mosquitto_connect(client, broker.host.c_str(), broker.port, broker.keep_alive_seconds);
  if (result != MOSQ_ERR_SUCCESS) {
    // The client stays: the network loop keeps trying to connect.
    report_connect_failure(result);
    return LinkStart::retrying;
  }
  return LinkStart::connected;
}

void on_connect(mosquitto* client, void* link, int result) {
  if (result != 0) {
    report({"Connection failed with code ", Decimal(result)});
    return;
  }
  auto& self = *static_cast<BrokerLink*>(link);
  self.backoff.connected();
  trace({"Connected to broker"});
  mosquitto_subscribe(client, nullptr, self.broker.topic.c_str(), 0);
}

void on_message(mosquitto* /*client*/, void* link, const mosquitto_message* message) {
  const auto* bytes = static_cast<const char*>(message->payload);
  const std::string_view payload = bytes != nullptr && message->payloadlen > 0
                                       ? std::string_view(bytes, static_cast<std::size_t>(message->payloadlen))
                                       : std::string_view();
  // The monotonic clock: the first time synchronisation of a board without
  // a battery-backed clock would otherwise move the grace window by hours.
  take_command(payload, monotonic_seconds(), static_cast<const BrokerLink*>(link)->camera);
}

void mqtt_cycle(mosquitto* client, BrokerLink& link) {
  if (client == nullptr) return;
  for (;;) {
    // The loop reconnects by itself after a lost connection, but returns for
    // good after a refusal, a DISCONNECT from the broker or a name that does
    // not resolve: then we wait and connect again ourselves.
    const int result = mosquitto_loop_forever(client, -1, 1);
    if (result == MOSQ_ERR_NOMEM || result == MOSQ_ERR_INVAL) {
      report({"Network loop ended: ", mosquitto_strerror(result)});
      return;
    }
    Delay_Ms(link.backoff.next_wait(), 0);
    if (const int reconnect = mosquitto_reconnect(client); reconnect != MOSQ_ERR_SUCCESS)
      report_connect_failure(reconnect);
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
  // A publish while disconnected fails and the document is dropped; the next
  // one follows on schedule.
  if (mosq != nullptr)
    mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 0, false);
}
