// An MQTT 5 client of the rig: user name and password, one topic subscribed
// on every connection, and every message it receives kept with its time.
//
// Thread safety: made, used and destroyed by one thread; the library's
// network thread runs the callbacks, which only append under the mutex. The
// accessors return copies.
#pragma once

#include "testkit/clock.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace testkit {

// A received MQTT message.
struct Message {
  std::string topic;
  std::string payload;
  Clock::time_point time;
  bool retained = false;  // the broker kept it and sent it on subscription
};

// It does not receive its own publications (no-local).
class MqttClient {
 public:
  MqttClient(int port, const std::string& user, const std::string& password, std::string topic);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Waits until the subscription of the `count`-th connection is granted.
  bool wait_subscribed(int count, Clock::duration timeout) const;
  // QoS 1, not retained, on the subscribed topic.
  void publish(std::string_view payload);
  // QoS 0, as an operator's console sends motion commands: it goes out now
  // or never, where a QoS 1 message queued while the link is down would
  // reach the daemon late, after the reconnection. False when the client is
  // not connected.
  bool publish_now(std::string_view payload);
  // QoS 1 and retained: the broker keeps it and hands it to every new
  // subscription of the topic.
  void publish_retained(std::string_view payload);

  std::vector<Message> messages() const;
  // Index of the first message at or after `from` that satisfies `match`.
  std::optional<std::size_t> wait_message(const std::function<bool(const Message&)>& match, Clock::duration timeout,
                                          std::size_t from = 0) const;

 private:
  static void on_connect(mosquitto* client, void* self, int result);
  static void on_subscribe(mosquitto* client, void* self, int mid, int count, const int* granted);
  static void on_message(mosquitto* client, void* self, const mosquitto_message* message);

  mosquitto* client_ = nullptr;
  std::string topic_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int subscriptions_ = 0;
  std::vector<Message> messages_;
};

}  // namespace testkit
