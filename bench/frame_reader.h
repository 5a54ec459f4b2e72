// The reader that takes control frames off the control terminal.
//
// Thread safety: a FrameReader is fed by the capture thread of its
// terminal (see testkit/pty.h); its accessors are safe from any thread.
#pragma once

#include "clock.h"

#include "testkit/pty.h"
#include "testkit/wire.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

using FrameBytes = std::array<std::uint8_t, testkit::frame_size>;

// One frame as read on the master: its bytes and when its last byte came.
struct FrameRecord {
  FrameBytes bytes{};
  Nanos at = 0;
};

// Reads the terminal continuously (its buffer is small, and a full one
// would stall the daemon's writes) and cuts the stream into frames; a run
// of bytes that makes no frame is counted as torn.
class FrameReader {
 public:
  // Starts the terminal's capture; the reader must outlive it.
  explicit FrameReader(testkit::Pty& pty);

  // The frames read since the last take, and the torn count since then.
  std::vector<FrameRecord> take();
  std::size_t torn() const { return torn_.load(); }
  // Frames read since the last take.
  std::size_t pending() const { return pending_.load(); }
  std::uint64_t bytes_read() const { return bytes_.load(); }

 private:
  void feed(std::string_view bytes, testkit::Clock::time_point when);

  testkit::FrameSplitter splitter_;  // capture thread only
  std::mutex mutex_;
  std::vector<FrameRecord> frames_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> torn_{0};
  std::atomic<std::uint64_t> bytes_{0};
};
