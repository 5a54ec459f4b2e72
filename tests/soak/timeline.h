// What the soak run records as it goes, for the checks: the operator's
// commands as they were published, every token that reached the control
// port with its arrival, the fault episodes, in seconds since the run began.
//
// Thread safety: a Timeline is written by the operator's thread (commands),
// the control terminal's capture thread (tokens) and the main thread
// (faults, commands of a flood); every member function takes its mutex, and
// snapshot() returns a copy for the checks.
#pragma once

#include "testkit/clock.h"
#include "testkit/wire.h"

#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

inline constexpr double never = std::numeric_limits<double>::infinity();

// A command document that left the operator's client.
struct Publish {
  enum class Kind { pwm, pin, disconnect, refresh };
  Kind kind = Kind::pwm;
  double at = 0;          // just before the publish call
  std::string frame;      // pwm and pin: the frame it must give, as hex text
  int type_byte = 0;      // pwm: the type byte of its frame
  bool retained = false;  // published with the retain flag
};

enum class Fault {
  broker_kill,
  broker_term,
  control_stall,
  stdout_stall,
  gps_hangup,
  oversized,
  malformed,
  flood,
  retained,        // a retained motion command, then a broker restart
  gps_dead,        // the GPS port a device that reads end-of-file at once
  car_dropout,     // the car's link drops everything (the link rig)
  address_change,  // the car gets a new address (the link rig)
};
inline constexpr std::size_t fault_kinds = 12;
std::string_view fault_name(Fault fault);
// The faults that take the broker down for their episode.
bool stops_broker(Fault fault);
// The faults of the car's link, which need the link rig.
bool on_car_link(Fault fault);
// The faults that part the daemon from the broker for their episode and
// its reconnection.
bool parts_from_broker(Fault fault);

struct Episode {
  Fault fault = Fault::broker_kill;
  double start = 0;
  double end = never;          // never while it lasts
  std::string gps_latitude{};  // gps_hangup, gps_dead: the fix the receiver sends once back
  std::size_t size = 0;        // oversized: bytes; malformed, flood: documents
  double cpu_seconds = 0;      // gps_dead: the daemon's CPU time while it lasted
};

struct Snapshot {
  std::vector<Publish> publishes;
  std::vector<testkit::Token> tokens;  // in the order they arrived
  std::vector<Episode> episodes;       // in the order they began
};

class Timeline {
 public:
  explicit Timeline(testkit::Clock::time_point start) : start_(start) {}

  double seconds(testkit::Clock::time_point time) const { return testkit::seconds_between(start_, time); }
  double now() const { return seconds(testkit::Clock::now()); }

  void add_publish(Publish publish);
  // On the capture thread: bytes read off the control terminal.
  void add_bytes(std::string_view bytes, testkit::Clock::time_point when);
  // Returns the episode's index, for end_episode.
  std::size_t begin_episode(Episode episode);
  void end_episode(std::size_t index);
  void set_cpu_seconds(std::size_t index, double seconds);

  Snapshot snapshot() const;

 private:
  testkit::Clock::time_point start_;
  mutable std::mutex mutex_;
  testkit::FrameSplitter splitter_;
  Snapshot record_;
};

}  // namespace soak
