// A FIFO in place of the control port, for a board that stops reading for
// as long as a test wants: a pseudo-terminal's stall ends as soon as the
// daemon discards its output (a pty reports no queue), a FIFO's only when
// it is read again.
//
// The rig holds the FIFO open for reading and writing, so that the
// daemon's open never waits for a reader, and shrinks it to one page: once
// full it takes nothing more until that page has been read whole. A
// capture thread reads what the daemon writes, kept here or handed to a
// sink as it comes; stall() stops it and fills the FIFO with stall_filler
// (pty.h), resume() reads again, filler first.
//
// Thread safety: a FifoPort is driven by the thread that made it; the
// capture is the only reader of the FIFO once started, and the accessors
// of what it read are safe from any thread.
#pragma once

#include "testkit/clock.h"
#include "testkit/pty.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class FifoPort {
 public:
  // Makes the FIFO at `path`, which must not exist, and starts the capture:
  // what it reads is kept here, or handed to `sink` instead (on the
  // capture thread).
  explicit FifoPort(std::filesystem::path path, Pty::Sink sink = {});
  ~FifoPort();
  FifoPort(const FifoPort&) = delete;
  FifoPort& operator=(const FifoPort&) = delete;

  std::string path() const { return path_.string(); }

  // Returns once the FIFO is full and the capture no longer reads.
  void stall();
  void resume() { stalled_ = false; }

  // Everything read, the filler included.
  std::string received() const;
  // The frames among it, as hexadecimal text: runs of filler between
  // frames are left out, any other byte that makes no frame shows as a
  // "garbage" entry.
  std::vector<std::string> frames() const;
  bool wait_for_frames(std::size_t count, Clock::duration timeout) const;

 private:
  void capture_loop();
  void read_waiting();
  void fill();

  std::filesystem::path path_;
  Pty::Sink sink_;
  int fd_ = -1;
  std::thread capture_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> full_{false};
  mutable std::mutex mutex_;
  std::string bytes_;
};

}  // namespace testkit
