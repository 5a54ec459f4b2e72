// The control port's frame writer: turns a command payload into a 5-byte
// control frame in the layout of the last motion command and writes it
// whole to fd1; notices when the port stalls or goes away, and gives the
// board the current state first once it takes frames again.
//
// Threads: serial_Write is called from the main thread (command handlers)
// and from the watchdog (worker 2), both holding gcommand_mutex;
// control_port_tick from the watchdog, holding it too; control_port_reopen
// from the watchdog, holding neither lock (opening a device may take a
// moment). control_port_setup runs in the main thread before the workers
// start. The writer's own mutex serialises them, so frames never
// interleave; under it the writer reads gframe_layout and owns fd1's state
// (open, stalled or lost), the latest frame and the count of discarded
// frames. No call holds either lock for longer than one write attempt:
// nothing waits for the port to drain. It prints nothing itself: a change
// of the port's state comes back as a FrameReport, which the caller prints
// once it has released gcommand_mutex; only control_port_reopen, which
// holds no lock, prints its own line.
#pragma once

#include "device_state.h"
#include "serial_port.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// Control frame: AA, two payload bytes or EE and one, the value, FE.
using Frame = std::array<std::uint8_t, 5>;
std::optional<Frame> build_frame(FrameLayout layout, PayloadView payload);

// A change of the control port's state that is to be reported, or none.
// Each is reported once: a stall, once per stall, when it begins and when
// it ends; a lost port once, not for every frame that it fails, ten times a
// second under the watchdog.
class FrameReport {
 public:
  FrameReport() = default;
  static FrameReport none() { return {}; }
  static FrameReport stalled() { return {Kind::stalled, 0, 0}; }
  static FrameReport drained(std::uint64_t discarded) { return {Kind::drained, discarded, 0}; }
  static FrameReport lost(int loss) { return {Kind::lost, 0, loss}; }

  bool empty() const { return kind_ == Kind::none; }
  bool is_stall() const { return kind_ == Kind::stalled; }
  // Prints the report's line unless empty:
  //   "control port stalled: output discarded"
  //   "control port drains again: <n> frames discarded"
  //   "control port lost: <reason>" (and tells the service manager)
  void print() const;

 private:
  enum class Kind : std::uint8_t { none, stalled, drained, lost };
  FrameReport(Kind kind, std::uint64_t discarded, int loss) : kind_(kind), discarded_(discarded), loss_(loss) {}
  Kind kind_ = Kind::none;
  std::uint64_t discarded_ = 0;
  int loss_ = 0;  // see serial_port.h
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

// Hands the writer the control port as start-up opened it, and its path for
// reopening. A port that is missing is shown to the service manager
// (STATUS=) and retried by control_port_reopen.
void control_port_setup(const std::string& path, PortOpen opened);

// Writes the payload to the control board in the layout of the last motion
// command, in one write attempt; writes nothing before the first one, nor
// to a port that is missing or lost. While the port is stalled the frame is
// discarded and counted, and kept as the current state.
[[nodiscard]] FrameReport serial_Write(PayloadView payload);

// The watchdog's tick: `burst` holds the stop payloads once the watchdog
// has tripped, and is empty otherwise. Writes the burst (in one write
// attempt) while the port works; notices a hang-up; and, while the port is
// stalled or has just come back, gives it the current state (the burst if
// any, else the latest frame) until it is seen to drain.
void control_port_tick(std::span<const Payload> burst, FrameReports& reports);

// Tries to open a control port that is missing or lost, with the back-off
// of PortBackoff; prints one line and tells the service manager once it is
// open. `now` is the monotonic time.
void control_port_reopen(std::chrono::steady_clock::time_point now);
