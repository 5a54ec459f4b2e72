// The bench's own MQTT clients on the private broker: the publisher of
// every command and floor message, the plain subscriber that gives the
// broker floor, and the status subscriber that watches the daemon's status
// documents.
//
// Thread safety: the Publisher is used from the bench's main thread only and
// does its socket I/O in that thread (no network thread), so a publish goes
// out inside the call that is timed. Each subscriber runs the library's
// network thread; its callbacks write the records, its accessors are safe
// from any thread.
#pragma once

#include "clock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct mosquitto;
struct mosquitto_message;

// Calls mosquitto_lib_init and mosquitto_lib_cleanup around the bench.
struct MqttLibrary {
  MqttLibrary();
  ~MqttLibrary();
};

// The 16-bit tag that identifies a command by its frame: the mode byte and
// the value byte. Value bytes start at 16, so no tag looks like a stop frame
// (value 0 or 15).
inline constexpr std::uint32_t tag_count = 256 * 240;
struct Tag {
  std::uint8_t mode;
  std::uint8_t value_byte;
};
Tag tag_of(std::uint32_t seq);
// The tag index (seq modulo tag_count) of a command frame; -1 for any other
// frame.
int tag_index_of_frame(std::uint8_t type, std::uint8_t mode, std::uint8_t value_byte);
// The code-3 document for `seq`: type 1, mode and a val that the daemon
// scales (val * 3 / 4) to the tag's value byte.
const std::string& command_payload(std::uint32_t seq);
// The tag index carried by a command document, found without a JSON parser
// so that the floor subscriber does as little as it can; -1 if none.
int tag_index_of_payload(std::string_view payload);

class Publisher {
 public:
  Publisher(int port, const std::string& id);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  void publish(const std::string& topic, const std::string& payload);
  // Runs the client's housekeeping (keep-alive, reads, queued writes)
  // without waiting; call at least every few seconds.
  void service();
  // Writes out whatever is still queued, up to `budget`.
  void flush(Nanos budget = ns_per_s);

 private:
  mosquitto* client_ = nullptr;
  std::uint64_t failures_ = 0;
};

// Arrival of one message: its tag index and when the callback saw it.
struct Arrival {
  int tag_index = -1;
  Nanos at = 0;
};

class FloorSubscriber {
 public:
  FloorSubscriber(int port, const std::string& id, const std::string& topic);
  ~FloorSubscriber();
  FloorSubscriber(const FloorSubscriber&) = delete;
  FloorSubscriber& operator=(const FloorSubscriber&) = delete;
  std::vector<Arrival> take();
  std::size_t pending() const { return pending_.load(); }

 private:
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);
  mosquitto* client_ = nullptr;
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::atomic<std::size_t> pending_{0};
};

// One status document as received: when, and the position it carried.
struct StatusRecord {
  Nanos at = 0;
  std::string north;
  std::string east;
};

class StatusSubscriber {
 public:
  StatusSubscriber(int port, const std::string& id);
  ~StatusSubscriber();
  StatusSubscriber(const StatusSubscriber&) = delete;
  StatusSubscriber& operator=(const StatusSubscriber&) = delete;
  // Subscribes to the daemon's topic; while subscribed, every document on
  // it reaches this client too, so the bench subscribes only when it needs
  // the status documents.
  void subscribe(const std::string& topic);
  void unsubscribe(const std::string& topic);
  // Time of the first status document at or after `since` whose position is
  // `north`, or -1 when none came yet.
  Nanos first_with(const std::string& north, Nanos since);
  std::size_t count();

 private:
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);
  mosquitto* client_ = nullptr;
  std::mutex mutex_;
  std::vector<StatusRecord> records_;
};
