// The control port's frame writer: the ControlPort object keeps the board's
// current state per channel (channel_state.h), turns each command's frame
// value into a 5-byte control frame, and writes what changed whole to the
// port; it notices when the port stalls or goes away, and gives the board
// the whole current state, stops first, once it takes frames again.
//
// A motion frame is recorded when its command is handled and written by
// flush once no more commands wait on the broker socket (command_turn.h),
// so that a newer command for the same channel that came with it replaces
// it unsent: after a dropout the board gets the latest command per
// channel, not the backlog. Stops (code 0, the watchdog's burst) go out at
// once.
//
// Ownership: main builds the one ControlPort from the settings (its path)
// and the descriptor it keeps (fd1), hands it what start-up opened, and
// hands it by reference to the command intake, the watchdog and the signal
// thread. It owns, under its mutex, the port's state (open, stalled or
// lost), the layout of the last motion frame (the layout its stops go out
// in), the channel states, whether the port has taken a write since it
// opened, and the counts of discarded and skipped frames; the reopening's
// back-off belongs to the watchdog thread alone.
//
// Threads: record_drive, stop and flush are called from the main thread
// (command handlers, the command intake, the end of a network-loop turn),
// holding gcommand_mutex; tick from the watchdog (worker 2) and the signal
// thread, holding it too; reopen from the watchdog, holding neither lock
// (opening a device may take a moment); attach in the main thread before
// the workers start; drain in the signal thread. The port's own mutex
// serialises them, so frames never interleave. No call holds either lock
// for longer than one write attempt: nothing waits for the port to drain.
// It prints nothing itself: a change of the port's state comes back as a
// FrameReport, which the caller prints once it has released
// gcommand_mutex; only reopen, which holds no lock, prints its own line.
#pragma once

#include "channel_state.h"
#include "device_state.h"
#include "serial_port.h"
#include "thread_annotations.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// One command's frame before it is framed: the layout it goes out in and
// its payload. A handler builds it and hands it to the port.
struct FrameValue {
  FrameLayout layout = FrameLayout::none;
  Payload payload{};
};

std::optional<Frame> build_frame(FrameLayout layout, PayloadView payload);

// A change of the control port's state that is to be reported, or none.
// Each is reported once: a stall, once per stall, when it begins and when
// it ends; a lost port once, not for every frame that it fails, ten times a
// second under the watchdog.
class FrameReport {
 public:
  FrameReport() = default;
  static FrameReport none() { return {}; }
  static FrameReport stalled() { return {Kind::stalled, 0, 0, nullptr}; }
  static FrameReport drained(std::uint64_t discarded) { return {Kind::drained, discarded, 0, nullptr}; }
  // `path` names the port in the service manager's status; it outlives
  // the report (the ControlPort holds it).
  static FrameReport lost(int loss, const std::string* path) { return {Kind::lost, 0, loss, path}; }

  bool empty() const { return kind_ == Kind::none; }
  // Prints the report's line unless empty:
  //   "control port stalled: output discarded"
  //   "control port drains again: <n> frames discarded"
  //   "control port lost: <reason>" (and tells the service manager)
  void print() const;

 private:
  enum class Kind : std::uint8_t { none, stalled, drained, lost };
  FrameReport(Kind kind, std::uint64_t discarded, int loss, const std::string* path)
      : kind_(kind), discarded_(discarded), loss_(loss), path_(path) {}
  Kind kind_ = Kind::none;
  std::uint64_t discarded_ = 0;
  int loss_ = 0;                       // see serial_port.h
  const std::string* path_ = nullptr;  // of a lost port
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

class ControlPort {
 public:
  // The port at `path` (for reopening and the service manager's status),
  // kept in `fd`, which other threads may read (the board reader reads
  // fd1); not open until attach.
  ControlPort(std::string path, std::atomic<int>& fd);
  ControlPort(const ControlPort&) = delete;
  ControlPort& operator=(const ControlPort&) = delete;

  // Hands the writer the port as start-up opened it. A port that is
  // missing is retried by reopen.
  void attach(PortOpen opened);

  // Records the frame value as its channel's current state, to go out at
  // the next flush; its layout is from now on the one the stops go out in.
  // No frame under FrameLayout::none. Writes only when every channel
  // already waits unsent, so that none is lost to make room.
  [[nodiscard]] FrameReport record_drive(const FrameValue& value);

  // Records the stop payloads (a code 0's four) in the layout of the last
  // motion frame and writes, in one write attempt, every frame that waits,
  // the stops last.
  void stop(std::span<const Payload> stops, FrameReports& reports);

  // Writes the frames that wait, in the order they were recorded, in one
  // write attempt while the port works; returns what was skipped since the
  // last flush.
  [[nodiscard]] SkipReport flush(FrameReports& reports);

  // The watchdog's tick: `burst` holds the stop payloads once the watchdog
  // has tripped, and is empty otherwise. Records the burst, in the layout
  // of the last motion frame, as the stopped channels' state (also while
  // the port is missing or lost, so that it goes out once the port opens)
  // and writes it while the port works; notices a hang-up; and, while the
  // port is stalled or has just come back, gives it the whole current
  // state until it is seen to drain: the stops first, then the latest
  // drive of each channel unless the watchdog has tripped, as a drive more
  // than 2 s old is no longer the operator's.
  void tick(std::span<const Payload> burst, FrameReports& reports);
  // The same tick with the burst in `layout`, whatever the last motion
  // frame was: the stop at start, for the layout a previous process left.
  void tick_in(FrameLayout layout, std::span<const Payload> burst, FrameReports& reports);

  // The layout of the last motion frame; none before the first.
  FrameLayout layout() const;

  // Tries to open a port that is missing or lost; prints one line and
  // tells the service manager once it is open. A port lost again before
  // it took a single write, or stayed up for longest_delay, is retried
  // with the back-off of PortBackoff, so a port that fails at once costs
  // one lost and back pair per step, not a pair every tick. `now` is the
  // monotonic time. The watchdog thread only.
  void reopen(std::chrono::steady_clock::time_point now);

  // Waits, at most `budget`, until the port has sent what is queued on it:
  // none when it has (or there is no port), stalled() when the budget ran
  // out, lost() when the queue cannot be read. A bounded tcdrain, for the
  // stop burst at exit.
  [[nodiscard]] FrameReport drain(std::chrono::milliseconds budget);

 private:
  enum class PortState : std::uint8_t {
    open,     // frames go out as they come
    stalled,  // the port took a write only in part or not at all
    lost,     // hung up or failing; reopen opens it again
  };

  FrameReport lose(int loss) REQUIRES(mutex_);
  FrameReport begin_stall(int fd, std::size_t frames) REQUIRES(mutex_);
  FrameReport send(int fd, std::span<const std::uint8_t> bytes) REQUIRES(mutex_);
  FrameReport send_unsent(int fd) REQUIRES(mutex_);
  void record(const Frame& frame, FrameKind kind) REQUIRES(mutex_);
  void record_stops(FrameLayout layout, std::span<const Payload> stops) REQUIRES(mutex_);
  void probe_stalled_port(int fd, bool tripped, FrameReports& reports) REQUIRES(mutex_);
  void tick_locked(FrameLayout layout, std::span<const Payload> burst, FrameReports& reports) REQUIRES(mutex_);
  void judge_reopened_port(std::chrono::steady_clock::time_point now, bool worked);

  // Set at construction, read-only after.
  const std::string path_;
  // Written under mutex_; atomic because the board reader reads it
  // without the lock.
  std::atomic<int>& fd_;

  mutable Mutex mutex_;
  PortState state_ GUARDED_BY(mutex_) = PortState::open;
  FrameLayout layout_ GUARDED_BY(mutex_) = FrameLayout::none;
  ChannelStates channels_ GUARDED_BY(mutex_);
  // Frames given up since the stall began.
  std::uint64_t discarded_frames_ GUARDED_BY(mutex_) = 0;
  // Stalled: the whole state went out at the last tick (a probe).
  bool probe_out_ GUARDED_BY(mutex_) = false;
  // Open again after a loss: the whole state goes out at the next tick.
  bool resend_whole_ GUARDED_BY(mutex_) = false;
  // The port took a write whole since it was last opened.
  bool port_worked_ GUARDED_BY(mutex_) = false;
  SkipReport skipped_ GUARDED_BY(mutex_);

  // The reopening's own state, touched by attach before the workers start
  // and then by the watchdog thread alone (reopen), so it needs no lock.
  PortBackoff reopen_backoff_;
  bool ever_open_ = false;
  // When the port last opened, until it is lost and judged by
  // judge_reopened_port.
  std::optional<std::chrono::steady_clock::time_point> opened_at_;
};
