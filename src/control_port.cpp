#include "control_port.h"

#include "clock.h"
#include "crash_stop.h"
#include "output.h"
#include "service_notify.h"
#include "thread_annotations.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

// At most the watchdog's stop burst goes out in one write.
constexpr std::size_t max_batch_frames = 5;
using Batch = std::array<std::uint8_t, max_batch_frames * std::tuple_size_v<Frame>>;

enum class PortState : std::uint8_t {
  open,     // frames go out as they come
  stalled,  // the port took a write only in part or not at all
  lost,     // hung up or failing; control_port_reopen opens it again
};

// Set by control_port_setup before the workers start, read-only after.
std::string control_port_path;

Mutex control_port_mutex;
PortState port_state GUARDED_BY(control_port_mutex) = PortState::open;
// The last frame handed to the writer: the current state while the
// watchdog has not tripped.
std::optional<Frame> latest_frame GUARDED_BY(control_port_mutex);
// Frames given up since the stall began.
std::uint64_t discarded_frames GUARDED_BY(control_port_mutex) = 0;
// Stalled: the current state went out at the last tick (a probe) and
// nothing newer has come since.
bool probe_out GUARDED_BY(control_port_mutex) = false;
bool probe_current GUARDED_BY(control_port_mutex) = false;
// Open again after a loss: the current state goes out at the next tick.
bool resend_current GUARDED_BY(control_port_mutex) = false;

// Watchdog thread only.
PortBackoff reopen_backoff;
bool ever_open = false;

// Frames still in the port's output queue, where the driver tells (a real
// UART does; a pseudo-terminal always says 0).
std::uint64_t queued_frames(int fd) {
  int bytes = 0;
  if (ioctl(fd, TIOCOUTQ, &bytes) != 0 || bytes <= 0) return 0;
  const auto size = static_cast<std::uint64_t>(bytes);
  return (size + std::tuple_size_v<Frame> - 1) / std::tuple_size_v<Frame>;
}

// One write of all of `bytes`, without waiting for room, so that no lock
// is held for longer than one system call. 0 when the port took it all,
// EAGAIN when it took only part or nothing, otherwise why it failed.
int write_once(int fd, std::span<const std::uint8_t> bytes) {
  ssize_t n = -1;
  do {
    n = write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(bytes.size())) return 0;
  if (n >= 0) return EAGAIN;
  return errno;
}

FrameReport lose(int loss) REQUIRES(control_port_mutex) {
  port_state = PortState::lost;
  probe_out = false;
  return FrameReport::lost(loss);
}

// Discards what the port still holds; the frames it held, or the loss. A
// frame that the port took only in part goes with it: the board then sees
// the next frame whole rather than the end of a torn one.
std::uint64_t flush_output(int fd, int& loss) {
  const std::uint64_t queued = queued_frames(fd);
  // A port that is no terminal (a pipe in place of the board) has no queue
  // to discard.
  if (tcflush(fd, TCOFLUSH) != 0 && errno != ENOTTY) loss = errno;
  return queued;
}

// The port did not take `frames` whole: what it holds is stale by now, and
// a board that reads again must get the current state, not a backlog.
FrameReport begin_stall(int fd, std::size_t frames) REQUIRES(control_port_mutex) {
  int loss = 0;
  discarded_frames = frames + flush_output(fd, loss);
  if (loss != 0) return lose(loss);
  port_state = PortState::stalled;
  probe_out = false;
  return FrameReport::stalled();
}

FrameReport send(int fd, std::span<const std::uint8_t> bytes) REQUIRES(control_port_mutex) {
  const int problem = write_once(fd, bytes);
  if (problem == 0) return FrameReport::none();
  if (problem == EAGAIN) return begin_stall(fd, bytes.size() / std::tuple_size_v<Frame>);
  return lose(problem);
}

// The current state as bytes: the burst's frames if any, else the latest
// frame; empty before the first motion command.
std::span<const std::uint8_t> current_state(std::span<const Payload> burst, Batch& bytes) REQUIRES(control_port_mutex) {
  std::size_t size = 0;
  auto append = [&](const Frame& frame) {
    std::copy(frame.begin(), frame.end(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    size += frame.size();
  };
  const FrameLayout layout = gframe_layout.load();
  for (const Payload& payload : burst.first(std::min(burst.size(), max_batch_frames))) {
    if (const std::optional<Frame> frame = build_frame(layout, payload)) append(*frame);
  }
  if (burst.empty() && latest_frame) append(*latest_frame);
  return std::span<const std::uint8_t>(bytes).first(size);
}

// Stalled: the probe of the last tick has left the queue, or the port's
// queue is replaced with the current state, which then is the probe.
void probe_stalled_port(int fd, std::span<const Payload> burst, FrameReports& reports) REQUIRES(control_port_mutex) {
  Batch bytes{};
  const std::span<const std::uint8_t> current = current_state(burst, bytes);
  if (probe_out && queued_frames(fd) == 0) {
    port_state = PortState::open;
    reports.add(FrameReport::drained(discarded_frames));
    discarded_frames = 0;
    // The probe was the current state; anything newer goes now.
    if ((!burst.empty() || !probe_current) && !current.empty()) reports.add(send(fd, current));
    return;
  }
  int loss = 0;
  discarded_frames += flush_output(fd, loss);
  if (loss != 0) {
    reports.add(lose(loss));
    return;
  }
  const int problem = current.empty() ? EAGAIN : write_once(fd, current);
  probe_out = problem == 0;
  probe_current = probe_out;
  if (problem == EAGAIN && !current.empty()) discarded_frames += flush_output(fd, loss);
  if (problem != 0 && problem != EAGAIN) loss = problem;
  if (loss != 0) reports.add(lose(loss));
}

}  // namespace

void FrameReport::print() const {
  switch (kind_) {
    case Kind::none:
      break;
    case Kind::stalled:
      report({"control port stalled: output discarded"});
      break;
    case Kind::drained:
      report({"control port drains again: ", Decimal(discarded_), " frames discarded"});
      break;
    case Kind::lost: {
      const LossText reason(loss_);
      report({"control port lost: ", reason});
      service_notify("STATUS=control port " + control_port_path + " lost: " + std::string(std::string_view(reason)));
      break;
    }
  }
}

void FrameReports::add(FrameReport report) {
  if (!report.empty() && count_ < capacity) reports_[count_++] = report;
}

void FrameReports::print() const {
  for (std::size_t i = 0; i < count_; ++i) reports_[i].print();
}

std::optional<Frame> build_frame(FrameLayout layout, PayloadView payload) {
  switch (layout) {
    case FrameLayout::pwm:
      return Frame{0xAA, payload[0], payload[1], payload[2], 0xFE};
    case FrameLayout::pin:
      return Frame{0xAA, 0xEE, payload[1], payload[2], 0xFE};
    case FrameLayout::none:
      break;
  }
  return std::nullopt;
}

void control_port_setup(const std::string& path, PortOpen opened) {
  control_port_path = path;
  reopen_backoff.reset();
  ever_open = opened.fd >= 0;
  {
    const MutexLock lock(control_port_mutex);
    fd1 = opened.fd;
    crash_stop_port(opened.fd);
    port_state = PortState::open;
    latest_frame.reset();
    discarded_frames = 0;
    probe_out = probe_current = resend_current = false;
  }
  if (opened.fd < 0)
    service_notify("STATUS=control port " + path + " missing: " + std::string(ErrorText(opened.error)));
}

FrameReport serial_Write(PayloadView payload) {
  const std::optional<Frame> frame = build_frame(gframe_layout.load(), payload);
  if (!frame) return FrameReport::none();
  const MutexLock lock(control_port_mutex);
  latest_frame = frame;
  // A missing or lost port: the frame is lost, and control_port_reopen
  // gives the port the current state once it is back.
  if (fd1 < 0) return FrameReport::none();
  switch (port_state) {
    case PortState::open:
      return send(fd1, *frame);
    case PortState::stalled:
      ++discarded_frames;
      probe_current = false;
      break;
    case PortState::lost:
      break;
  }
  return FrameReport::none();
}

void control_port_tick(std::span<const Payload> burst, FrameReports& reports) {
  const MutexLock lock(control_port_mutex);
  const int fd = fd1;
  if (fd < 0 || port_state == PortState::lost) return;
  // Nothing may be written for a while (no command, watchdog not tripped);
  // a hang-up still shows here.
  if (const int loss = port_loss(fd)) {
    reports.add(lose(loss));
    return;
  }
  if (port_state == PortState::stalled) {
    probe_stalled_port(fd, burst, reports);
    return;
  }
  if (burst.empty() && !resend_current) return;
  resend_current = false;
  Batch bytes{};
  const std::span<const std::uint8_t> current = current_state(burst, bytes);
  if (!current.empty()) reports.add(send(fd, current));
}

void control_port_reopen(std::chrono::steady_clock::time_point now) {
  {
    const MutexLock lock(control_port_mutex);
    if (fd1 >= 0 && port_state != PortState::lost) return;
  }
  if (!reopen_backoff.due(now)) return;
  const PortOpen opened = open_serial(control_port_path);
  if (opened.fd < 0) {
    reopen_backoff.failed(now);
    return;
  }
  int error = 0;
  {
    const MutexLock lock(control_port_mutex);
    error = install_port(fd1, opened.fd);
    if (error == 0) {
      crash_stop_port(fd1);
      port_state = PortState::open;
      resend_current = true;
    }
  }
  if (error != 0) {
    report_error("reopen serial port", error);
    reopen_backoff.failed(now);
    return;
  }
  reopen_backoff.reset();
  report({ever_open ? "control port back" : "control port open"});
  ever_open = true;
  service_notify("STATUS=running");
}

FrameReport control_port_drain(std::chrono::milliseconds budget) {
  // How often the queue is looked at: a stop burst takes about 26 ms at
  // 9600 baud.
  constexpr std::int32_t poll_ms = 5;
  const auto deadline = steady_now() + budget;
  for (;;) {
    int queued = 0;
    {
      const MutexLock lock(control_port_mutex);
      if (fd1 < 0) return FrameReport::none();
      if (ioctl(fd1, TIOCOUTQ, &queued) != 0) return FrameReport::lost(errno);
    }
    if (queued == 0) return FrameReport::none();
    if (steady_now() >= deadline) return FrameReport::stalled();
    Delay_Ms(0, poll_ms);
  }
}
