// Port setup: opens and configures the control port (fd1) and the GPS port
// (fd2), reopens one that went away in place, and reads what is waiting on
// either. These are the only functions that open, configure or read a
// serial port; serial_Init is the one that reports an open failure, and
// the port's owner (the ControlPort, gps_reader) reports a loss.
//
// Threads: serial_Init runs in the main thread before the workers start and
// writes fd1 and fd2 (see device_state.h). open_serial, port_loss and
// read_waiting touch only the descriptor they are given; install_port is
// called by a port's owner under the owner's own lock. A PortBackoff
// belongs to the one thread that reopens its port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "output.h"

// The two serial ports' device paths.
struct PortPaths {
  std::string control;
  std::string gps;
};

// A port that opened, or -1 and the errno value of the failure.
struct PortOpen {
  int fd = -1;
  int error = 0;
};
// Opens the device at `path` in raw 9600 baud 8N1 mode, non-blocking;
// reports nothing, for the quiet retries of a port that is missing.
PortOpen open_serial(const std::string& path);

struct OpenedPorts {
  PortOpen control;
  PortOpen gps;
};
// Opens both ports into fd1 and fd2, in that order, whatever the first
// gives; each failure is reported.
OpenedPorts serial_Init(const PortPaths& paths);

// Why a port went away: an errno value, or port_hung_up for a terminal that
// hung up (its reads return 0).
inline constexpr int port_hung_up = -1;
class LossText {
 public:
  explicit LossText(int loss) : loss_(loss), error_(loss == port_hung_up ? 0 : loss) {}
  operator std::string_view() const { return loss_ == port_hung_up ? std::string_view("hung up") : error_; }

 private:
  int loss_;
  ErrorText error_;
};

// What a read of a non-blocking port found: `size` bytes (0 when nothing
// was waiting), and `loss` (not 0) when the port is gone.
struct PortRead {
  std::size_t size = 0;
  int loss = 0;
};
PortRead read_waiting(int fd, std::span<std::uint8_t> buffer);
// A hang-up or an error that the port shows without being read or written
// (POLLHUP, POLLERR); 0 while it is usable.
int port_loss(int fd);

// Puts a freshly opened port in place of `fd`. The first open sets it; a
// reopen moves the new descriptor onto the old number, so that a thread
// that has just loaded the number never reads some other file, and the
// dead file is closed only then. 0, or the errno value when it cannot;
// `fresh` is closed either way unless it became `fd`. Prints nothing: the
// owner calls it under its lock.
int install_port(std::atomic<int>& fd, int fresh);

// The wait between attempts to open a port that is missing or went away:
// the first at once, then 1 s, doubling up to 10 s. The board or the
// receiver may be gone for minutes; trying ten times a second would only
// burn the board's time.
//
// An open alone proves nothing: /dev/null or a regular file in place of a
// port opens every time and reads end-of-file at once, and retrying it at
// once would spin the reader. A port that opened counts as working only
// once a look at it found it still there with nothing more waiting, after
// data came or after it had been up a while; lost before that, it counts
// as one more failed attempt, so that a port that ends at once is tried,
// and its loss reported, once per step of the back-off.
class PortBackoff {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds first_delay{1000};
  static constexpr std::chrono::milliseconds longest_delay{10000};
  // How long a port that gives no data must stay up to count as working.
  static constexpr std::chrono::milliseconds working_after = longest_delay;

  bool due(TimePoint now) const { return now >= next_try_; }
  TimePoint next_try() const { return next_try_; }
  void failed(TimePoint now);
  void reset() { *this = PortBackoff{}; }

  // The port opened at `now`.
  void opened(TimePoint now);
  // A look at the open port found it still there and nothing more waiting;
  // `data_came` when that look read something.
  void still_up(TimePoint now, bool data_came);
  // The port went away: the next attempt is at once if it was working,
  // else after the next step of the back-off.
  void lost(TimePoint now);

 private:
  std::chrono::milliseconds delay_ = first_delay;
  TimePoint next_try_{};
  TimePoint opened_at_{};
  bool working_ = false;
};
