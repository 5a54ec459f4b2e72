// Pseudo-terminals that stand in for the daemon's serial ports.
//
// The slave is the daemon's end, in raw 9600 8N1 mode from the start: until
// the daemon sets its own mode nothing is echoed back or translated. The rig
// holds the slave open as well, so that the terminal does not hang up
// between the daemon's opens and closes, until hang_up() closes both ends,
// as an unplugged serial adapter does.
//
// Thread safety: a Pty is driven by the thread that made it. Its capture
// runs a thread of its own, the only reader of the master once started;
// the accessors of what it captured are safe from any thread.
#pragma once

#include "testkit/clock.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testkit {

// The byte a stalled terminal is kept full with (see Pty::stall): never
// the start or the end of a frame.
inline constexpr char stall_filler = 0x55;

class Pty {
 public:
  // Bytes the capture read and when it read them.
  using Sink = std::function<void(std::string_view bytes, Clock::time_point when)>;

  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The slave's path, e.g. /dev/pts/3.
  const std::string& path() const { return path_; }
  // Our end, non-blocking, for a caller with its own poll loop.
  int master() const { return master_; }

  // Writes all of `bytes` to the master (what the far end of the line
  // sends), waiting for room as needed.
  void write(std::string_view bytes);
  // Writes all of `bytes` to the slave, as the daemon would.
  void write_to_slave(std::string_view bytes);

  // Reads, in a thread, whatever is written to the slave: kept here with
  // the time each byte was read, or handed to `sink` instead.
  void start_capture(Sink sink = {});
  std::string received() const;
  std::vector<Clock::time_point> received_times() const;
  // Waits until at least `count` bytes have been received.
  bool wait_for_bytes(std::size_t count, Clock::duration timeout) const;

  // Reads what is still on its way, then closes both ends: every
  // descriptor of the slave, the daemon's included, is hung up.
  void hang_up();

  // A board that stops reading: the capture stops taking bytes off the
  // master, and keeps the kernel's buffer toward it full of stall_filler
  // written from our end of the slave, so that every write of the daemon
  // finds no room for as long as the stall lasts. On a pty a flush of the
  // slave's output (tcflush) frees room that a stalled UART would not have,
  // and keeps the last few KiB moved toward the master; the filler stands
  // in for both. resume() lets the capture read again: it then gets the
  // filler, with whatever the daemon wrote in between, before anything the
  // daemon wrote after the stall. Needs a running capture.
  void stall();
  void resume();

 private:
  void capture_loop();
  // Reads what is waiting on the master; false at its end.
  bool drain();
  // Fills the buffer toward the master with stall_filler until it takes no
  // more.
  void fill_toward_master();

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  Sink sink_;
  std::thread capture_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stalled_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string bytes_;
  std::vector<Clock::time_point> times_;
};

// Points `link` at `target`, replacing a symbolic link that an earlier run
// left behind but never any other file; throws when it cannot.
void make_link(const std::string& link, const std::string& target);
// Removes `link` if it still points at `target`; false when that fails.
bool remove_link(const std::string& link, const std::string& target);

}  // namespace testkit
