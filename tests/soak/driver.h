// The operator of the soak run: bursts of motion commands (PWM of several
// types, pin commands), pauses shorter and longer than the watchdog's 2.1 s,
// now and then an operator disconnect (code 0) or a camera refresh (code 2);
// and the documents of the faults that come through the broker: a command
// flood, malformed and oversized publishes.
//
// Every motion command gets a frame that none of the last few thousand
// commands had, so that a frame on the wire names its command.
//
// Thread safety: drive() runs on the operator's thread; flood(), malformed(),
// oversized(), steer() and retained() on the main thread; the command maker and the client are
// shared under the driver's mutex and the library's own locking.
#pragma once

#include "timeline.h"

#include "testkit/mqtt_client.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>

namespace soak {

struct DriverCounts {
  std::size_t sent = 0;      // commands that left the client
  std::size_t not_sent = 0;  // the client was not connected
  std::size_t disconnects = 0;
  std::size_t refreshes = 0;
};

class Driver {
 public:
  Driver(testkit::MqttClient& client, Timeline& timeline, std::uint32_t seed);

  // Drives until `stopping` is set.
  void drive(const std::atomic<bool>& stopping);
  // `count` motion commands as fast as the client takes them.
  void flood(std::size_t count);
  // `count` documents the intake must drop; the bytes of those sent.
  std::size_t malformed(std::size_t count);
  // One document of `bytes` bytes; false when it was not sent.
  bool oversized(std::size_t bytes);
  // One PWM command on the channel of `type` and `mode`, as an operator who
  // steers or releases the throttle sends it.
  void steer(int type, int mode);
  // One motion command published with the retain flag.
  void retained();

  DriverCounts counts() const;

 private:
  struct Motion {
    std::string document;
    Publish publish;
  };
  Motion next_motion();
  Motion random_motion();
  // Nullopt when the value would make the frame look like a stop.
  std::optional<Motion> pwm_motion(int type, int mode);
  // Takes `make`'s motion, another if its identity is a recent one.
  template <typename Make>
  Motion distinct(Make make);
  void send_motion(Motion motion, bool retain = false);
  void send_plain(Publish::Kind kind);
  // Sleeps `seconds`, in slices, until `stopping`.
  void pause(double seconds, const std::atomic<bool>& stopping);
  double uniform(double low, double high);
  int integer(int low, int high);

  testkit::MqttClient& client_;
  Timeline& timeline_;
  mutable std::mutex mutex_;
  std::mt19937 random_;
  std::deque<std::string> recent_;
  std::map<std::string, int> recent_count_;
  DriverCounts counts_;
};

}  // namespace soak
