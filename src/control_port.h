// The control port's frame writer: turns a command payload into a 5-byte
// control frame in the layout of the last motion command and writes it
// whole to fd1.
//
// Threads: serial_Write is called from the main thread (command handlers)
// and from the watchdog (worker 2), both holding gcommand_mutex; the frame
// writer's own mutex serialises them besides, so frames never interleave.
// Reads gframe_layout and fd1; owns the unsent end of a torn frame and the
// "failing" flag, guarded by its mutex. It prints nothing itself: a failure
// comes back as a FrameReport, which the caller prints once it has released
// gcommand_mutex.
#pragma once

#include "device_state.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

// Control frame: AA, two payload bytes or EE and one, the value, FE.
using Frame = std::array<std::uint8_t, 5>;
std::optional<Frame> build_frame(FrameLayout layout, PayloadView payload);

// A failed frame write that is to be reported, or none. Only the first
// failure of a run is: a port that has gone away fails every frame, ten
// times a second under the watchdog.
class FrameReport {
 public:
  FrameReport() = default;
  static FrameReport none() { return {}; }
  static FrameReport stalled() { return FrameReport(stalled_port); }
  static FrameReport error(int errno_value) { return FrameReport(errno_value); }

  bool empty() const { return problem_ == no_problem; }
  bool is_stall() const { return problem_ == stalled_port; }
  // Prints "write control frame: <reason>" unless empty.
  void print() const;

 private:
  static constexpr int no_problem = 0;
  static constexpr int stalled_port = -1;
  explicit FrameReport(int problem) : problem_(problem) {}
  int problem_ = no_problem;  // or stalled_port, or an errno value
};

// The reports of one handler's or one watchdog tick's frames, printed
// together once the lock is released.
class FrameReports {
 public:
  static constexpr std::size_t capacity = 5;  // the watchdog's stop burst
  void add(FrameReport report);
  void print() const;

 private:
  std::array<FrameReport, capacity> reports_{};
  std::size_t count_ = 0;
};

// Writes the payload to the control board in the layout of the last motion
// command; writes nothing before the first one, nor to a port that failed
// to open.
[[nodiscard]] FrameReport serial_Write(PayloadView payload);

// Waits, at most `budget`, until the control port has sent what is queued
// on it: none when it has (or there is no port), stalled() when the budget
// ran out, error() when the queue cannot be read. A bounded tcdrain, for
// the stop burst at exit. Called from the signal thread.
[[nodiscard]] FrameReport control_port_drain(std::chrono::milliseconds budget);
