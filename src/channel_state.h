// The control board's current state, per channel: the latest frame the
// daemon means each channel to have, whether it has gone out since, and
// whether it is a stop (a code 0's, the watchdog's burst, the restart
// burst) or a drive. A board that missed frames (a stall, a hang-up) gets
// this state, not the history of frames that led to it; and a frame that
// a newer one for its channel replaced before it went out is never sent.
//
// A channel is what the board tells frames apart by: the frame's two
// address bytes (PWM type and mode, or EE and the pin).
//
// Threads: a plain value with no locking of its own; the control port
// keeps its one ChannelStates under its mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Control frame: AA, two payload bytes or EE and one, the value, FE.
using Frame = std::array<std::uint8_t, 5>;

enum class FrameKind : std::uint8_t { drive, stop };

// A channel's two address bytes.
using Channel = std::array<std::uint8_t, 2>;
Channel channel_of(const Frame& frame);

class ChannelStates {
 public:
  // More than a car has (a few PWM channels, a few pins); past it, the
  // channel changed longest ago gives way, a sent drive before a stop.
  static constexpr std::size_t capacity = 64;
  using Bytes = std::array<std::uint8_t, capacity * std::tuple_size_v<Frame>>;

  // Makes `frame` its channel's current state, not sent yet. True when it
  // replaced a drive of that channel that had not gone out either.
  bool record(const Frame& frame, FrameKind kind);
  // The frames not sent yet, in the order they were recorded.
  std::span<const std::uint8_t> unsent(Bytes& out) const;
  // The whole state, stops first, then (with `drives`) the drives, each in
  // the order they were recorded.
  std::span<const std::uint8_t> whole(Bytes& out, bool drives) const;
  // Every frame recorded so far has gone out (or no longer needs to).
  void mark_sent();
  // Every channel holds a frame that has not gone out: recording a new
  // channel would push one out unsent.
  bool full_of_unsent() const;
  void clear() { *this = ChannelStates{}; }

 private:
  struct Entry {
    Frame frame{};
    FrameKind kind = FrameKind::drive;
    bool unsent = false;
    std::uint64_t order = 0;  // when it was recorded
  };
  Entry& place_for(const Channel& channel);
  // Appends, in recording order, the frames that `take` selects.
  template <typename Take>
  std::size_t append_in_order(Bytes& out, std::size_t size, Take take) const;

  std::array<Entry, capacity> entries_{};
  std::size_t count_ = 0;
  std::uint64_t recorded_ = 0;
};
