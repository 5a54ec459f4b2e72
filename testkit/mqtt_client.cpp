/*
 * Wraps a libmosquitto client whose network thread does the receiving. The constructor connects
 * and starts that thread; on_connect then subscribes, on_subscribe counts the grant and on_message
 * stores what arrives. Both of the latter change state under mutex_ and signal changed_, on which
 * the wait methods sleep. The message list only grows, so an index into it stays valid for the
 * client's life.
 */
#include "testkit/mqtt_client.h"

#include "testkit/error.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

// Under ThreadSanitizer: libmosquitto 2.0.11 unlocks a mutex it never
// locked when it handles a DISCONNECT from the broker, as ejabberd sends
// one; a fault of the library in the rig's own client, not of the daemon,
// so the rig's programs do not report it. Defined for every build: only
// ThreadSanitizer's run-time asks for it.
// The name is the one ThreadSanitizer's run-time looks for.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" const char* __tsan_default_suppressions() { return "mutex:libmosquitto.so.1\n"; }

namespace testkit {

// Returns before the subscription is granted; call wait_subscribed(1, ...) before relying on
// messages to arrive. `this` is handed to the library as the callbacks' `self`, so the object must
// stay where it is.
MqttClient::MqttClient(int port, const std::string& user, const std::string& password, std::string topic)
    : topic_(std::move(topic)) {
  static std::once_flag library;
  std::call_once(library, [] { mosquitto_lib_init(); });
  client_ = mosquitto_new(nullptr, true, this);
  if (client_ == nullptr) fail("mosquitto_new");
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
  mosquitto_connect_callback_set(client_, on_connect);
  mosquitto_subscribe_callback_set(client_, on_subscribe);
  mosquitto_message_callback_set(client_, on_message);
  if (const int result = mosquitto_connect(client_, "127.0.0.1", port, 30); result != MOSQ_ERR_SUCCESS) {
    // The destructor does not run when the constructor throws, so the handle is freed here.
    mosquitto_destroy(client_);
    fail(std::string("the rig's MQTT client cannot connect: ") + mosquitto_strerror(result));
  }
  if (const int result = mosquitto_loop_start(client_); result != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(client_);
    fail(std::string("mosquitto_loop_start: ") + mosquitto_strerror(result));
  }
}

MqttClient::~MqttClient() {
  // The order matters: without force, stopping the loop waits for the network thread, which ends
  // once disconnected. After that no callback can touch this object, and the handle can go.
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void MqttClient::on_connect(mosquitto* client, void* self, int result) {
  if (result != 0) return;
  const auto* me = static_cast<MqttClient*>(self);
  // Runs again after each reconnection, because the clean session chosen in the constructor keeps
  // no subscription. topic_ is read without the lock since it does not change after construction.
  mosquitto_subscribe_v5(client, nullptr, me->topic_.c_str(), 0, MQTT_SUB_OPT_NO_LOCAL, nullptr);
}

void MqttClient::on_subscribe(mosquitto* /*client*/, void* self, int /*mid*/, int /*count*/, const int* /*granted*/) {
  auto* me = static_cast<MqttClient*>(self);
  {
    std::lock_guard lock(me->mutex_);
    // One grant for each accepted connection, so after one reconnection the count reaches 2.
    ++me->subscriptions_;
  }
  me->changed_.notify_all();
}

void MqttClient::on_message(mosquitto* /*client*/, void* self, const mosquitto_message* message) {
  auto* me = static_cast<MqttClient*>(self);
  // The library frees the message after the callback, so topic and payload are copied. The time is
  // taken before the lock, leaving out any wait for it.
  Message received{
      message->topic,
      std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
      Clock::now(), message->retain};
  {
    std::lock_guard lock(me->mutex_);
    me->messages_.push_back(std::move(received));
  }
  me->changed_.notify_all();
}

bool MqttClient::wait_subscribed(int count, Clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return subscriptions_ >= count; });
}

namespace {

void publish_at_least_once(mosquitto* client, const std::string& topic, std::string_view payload, bool retain) {
  // Success means the library took the message, not that the broker has acknowledged it.
  const int result = mosquitto_publish_v5(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                          payload.data(), 1, retain, nullptr);
  if (result != MOSQ_ERR_SUCCESS) fail(std::string("publish: ") + mosquitto_strerror(result));
}

}  // namespace

void MqttClient::publish(std::string_view payload) { publish_at_least_once(client_, topic_, payload, false); }

void MqttClient::publish_retained(std::string_view payload) { publish_at_least_once(client_, topic_, payload, true); }

bool MqttClient::publish_now(std::string_view payload) {
  return mosquitto_publish_v5(client_, nullptr, topic_.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                              false, nullptr) == MOSQ_ERR_SUCCESS;
}

std::vector<Message> MqttClient::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

// `match` runs with the mutex held, so it must not call this client's accessors. To look for the
// next match, pass the returned index plus one as `from`.
std::optional<std::size_t> MqttClient::wait_message(const std::function<bool(const Message&)>& match,
                                                    Clock::duration timeout, std::size_t from) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  std::size_t next = from;
  const auto find_next = [&]() -> std::optional<std::size_t> {
    // `next` survives between wake-ups: with 5 messages and `from` 2, it tests 2, 3 and 4, then
    // resumes at 5.
    for (; next < messages_.size(); ++next)
      if (match(messages_[next])) return next;
    return std::nullopt;
  };
  for (;;) {
    if (const std::optional<std::size_t> found = find_next()) return found;
    // A message can arrive just as the deadline passes, so the list is searched once more.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return find_next();
  }
}

}  // namespace testkit
