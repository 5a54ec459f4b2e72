// The control port's frame writer: keeps the board's current state per
// channel (channel_state.h), turns command payloads into 5-byte control
// frames in the layout of the last motion command, and writes what changed
// whole to fd1; notices when the port stalls or goes away, and gives the
// board the whole current state, stops first, once it takes frames again.
//
// A motion frame is recorded when its command is handled and written at the
// end of the network loop's turn (control_port_flush), so that a newer
// command for the same channel that came in the same turn replaces it
// unsent: after a dropout the board gets the latest command per channel,
// not the backlog. Stops (code 0, the watchdog's burst) go out at once.
//
// Threads: serial_Write, control_port_stop and control_port_flush are
// called from the main thread (command handlers, the end of a network-loop
// turn), holding gcommand_mutex; control_port_tick from the watchdog
// (worker 2) and the signal thread, holding it too; control_port_reopen
// from the watchdog, holding neither lock (opening a device may take a
// moment). control_port_setup runs in the main thread before the workers
// start. The writer's own mutex serialises them, so frames never
// interleave; under it the writer reads gframe_layout and owns fd1's state
// (open, stalled or lost), the channel states, whether the port has taken
// a write since it opened, and the counts of discarded and skipped frames.
// No call holds either lock for longer than one write attempt: nothing
// waits for the port to drain. It prints nothing itself: a change of the
// port's state comes back as a FrameReport, which the caller prints once
// it has released gcommand_mutex; only control_port_reopen, which holds no
// lock, prints its own line.
#pragma once

#include "channel_state.h"
#include "device_state.h"
#include "serial_port.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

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
  static constexpr std::size_t capacity = 5;
  void add(FrameReport report);
  bool empty() const { return count_ == 0; }
  void print() const;

 private:
  std::array<FrameReport, capacity> reports_{};
  std::size_t count_ = 0;
};

// Motion frames that a newer frame for their channel replaced before they
// went out, since the last flush: reported in one line, not one per frame.
class SkipReport {
 public:
  void add(const Channel& channel);
  // Unless nothing was skipped, one trace line:
  //   "skipped <n> superseded commands on channels 01 02, EE 07"
  // with the first few channels, and ", ..." when there were more.
  void print() const;

 private:
  static constexpr std::size_t listed_most = 8;
  std::uint64_t count_ = 0;
  std::array<Channel, listed_most> listed_{};
  std::size_t listed_count_ = 0;
  bool more_ = false;
};

// Hands the writer the control port as start-up opened it, and its path for
// reopening. A port that is missing is shown to the service manager
// (STATUS=) and retried by control_port_reopen.
void control_port_setup(const std::string& path, PortOpen opened);

// Records the payload, in the layout of the last motion command, as its
// channel's current state, to go out at the next control_port_flush;
// nothing before the first motion command. Writes only when every channel
// already waits unsent, so that none is lost to make room.
[[nodiscard]] FrameReport serial_Write(PayloadView payload);

// Records the stop payloads (a code 0's four) and writes, in one write
// attempt, every frame that waits, the stops last.
void control_port_stop(std::span<const Payload> stops, FrameReports& reports);

// The end of a network-loop turn: writes the frames that wait, in the order
// they were recorded, in one write attempt while the port works; returns
// what was skipped since the last flush.
[[nodiscard]] SkipReport control_port_flush(FrameReports& reports);

// The watchdog's tick: `burst` holds the stop payloads once the watchdog
// has tripped, and is empty otherwise. Records the burst as the stopped
// channels' state (also while the port is missing or lost, so that it goes
// out once the port opens) and writes it while the port works; notices a
// hang-up; and, while the port is stalled or has just come back, gives it
// the whole current state until it is seen to drain: the stops first, then
// the latest drive of each channel unless the watchdog has tripped, as a
// drive more than 2 s old is no longer the operator's.
void control_port_tick(std::span<const Payload> burst, FrameReports& reports);

// Tries to open a control port that is missing or lost; prints one line and
// tells the service manager once it is open. A port lost again before it
// took a single write, or stayed up for longest_delay, is retried with the
// back-off of PortBackoff, so a port that fails at once costs one lost and
// back pair per step, not a pair every tick. `now` is the monotonic time.
void control_port_reopen(std::chrono::steady_clock::time_point now);

// Waits, at most `budget`, until the control port has sent what is queued
// on it: none when it has (or there is no port), stalled() when the budget
// ran out, lost() when the queue cannot be read. A bounded tcdrain, for
// the stop burst at exit. Called from the signal thread.
[[nodiscard]] FrameReport control_port_drain(std::chrono::milliseconds budget);
