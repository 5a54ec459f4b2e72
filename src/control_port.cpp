#include "control_port.h"

#include "clock.h"
#include "crash_stop.h"
#include "output.h"
#include "service_notify.h"
#include "thread_annotations.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

namespace {

using Bytes = ChannelStates::Bytes;

enum class PortState : std::uint8_t {
  open,     // frames go out as they come
  stalled,  // the port took a write only in part or not at all
  lost,     // hung up or failing; control_port_reopen opens it again
};

// Set by control_port_setup before the workers start, read-only after.
std::string control_port_path;

Mutex control_port_mutex;
PortState port_state GUARDED_BY(control_port_mutex) = PortState::open;
ChannelStates channels GUARDED_BY(control_port_mutex);
// Frames given up since the stall began.
std::uint64_t discarded_frames GUARDED_BY(control_port_mutex) = 0;
// Stalled: the whole state went out at the last tick (a probe).
bool probe_out GUARDED_BY(control_port_mutex) = false;
// Open again after a loss: the whole state goes out at the next tick.
bool resend_whole GUARDED_BY(control_port_mutex) = false;
// The port took a write whole since it was last opened.
bool port_worked GUARDED_BY(control_port_mutex) = false;
SkipReport skipped GUARDED_BY(control_port_mutex);

// Watchdog thread only.
PortBackoff reopen_backoff;
bool ever_open = false;
// When the port last opened, until it is lost and judged by
// judge_reopened_port.
std::optional<std::chrono::steady_clock::time_point> opened_at;

// Frames still in the port's output queue, where the driver tells (a real
// UART does; a pseudo-terminal always says 0).
std::uint64_t queued_frames(int fd) {
  int bytes = 0;
  if (ioctl(fd, TIOCOUTQ, &bytes) != 0 || bytes <= 0) return 0;
  const auto size = static_cast<std::uint64_t>(bytes);
  return (size + std::tuple_size_v<Frame> - 1) / std::tuple_size_v<Frame>;
}

std::size_t frames_in(std::span<const std::uint8_t> bytes) { return bytes.size() / std::tuple_size_v<Frame>; }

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

// Writes `bytes` of the channel states; once the port took them whole, the
// states have gone out.
FrameReport send(int fd, std::span<const std::uint8_t> bytes) REQUIRES(control_port_mutex) {
  if (bytes.empty()) return FrameReport::none();
  const int problem = write_once(fd, bytes);
  if (problem == EAGAIN) return begin_stall(fd, frames_in(bytes));
  if (problem != 0) return lose(problem);
  channels.mark_sent();
  port_worked = true;
  return FrameReport::none();
}

// Writes what waits, while the port works.
FrameReport send_unsent(int fd) REQUIRES(control_port_mutex) {
  if (fd < 0 || port_state != PortState::open) return FrameReport::none();
  Bytes bytes{};
  return send(fd, channels.unsent(bytes));
}

// Makes the frame its channel's current state. A drive it replaces before
// the drive went out is a skip while the port works; while it is stalled,
// every drive counts as discarded.
void record(const Frame& frame, FrameKind kind) REQUIRES(control_port_mutex) {
  const bool replaced = channels.record(frame, kind);
  if (port_state == PortState::stalled) {
    if (kind == FrameKind::drive) ++discarded_frames;
  } else if (replaced && port_state == PortState::open) {
    skipped.add(channel_of(frame));
  }
}

void record_stops(std::span<const Payload> stops) REQUIRES(control_port_mutex) {
  const FrameLayout layout = gframe_layout.load();
  for (const Payload& payload : stops) {
    if (const std::optional<Frame> frame = build_frame(layout, payload)) record(*frame, FrameKind::stop);
  }
}

// Stalled: the probe of the last tick has left the queue, or the port's
// queue is replaced with the whole current state, which then is the probe.
void probe_stalled_port(int fd, bool tripped, FrameReports& reports) REQUIRES(control_port_mutex) {
  if (probe_out && queued_frames(fd) == 0) {
    port_state = PortState::open;
    reports.add(FrameReport::drained(discarded_frames));
    discarded_frames = 0;
    // The probe was the whole state; what changed since goes now.
    reports.add(send_unsent(fd));
    return;
  }
  int loss = 0;
  discarded_frames += flush_output(fd, loss);
  if (loss != 0) {
    reports.add(lose(loss));
    return;
  }
  Bytes bytes{};
  const std::span<const std::uint8_t> whole = channels.whole(bytes, !tripped);
  const int problem = whole.empty() ? EAGAIN : write_once(fd, whole);
  probe_out = problem == 0;
  if (probe_out) {
    channels.mark_sent();
    port_worked = true;
  }
  if (problem == EAGAIN && !whole.empty()) discarded_frames += flush_output(fd, loss);
  if (problem != 0 && problem != EAGAIN) loss = problem;
  if (loss != 0) reports.add(lose(loss));
}

// The watchdog thread's verdict on a port that opened and is lost again:
// one that never took a write, nor stayed up for a while, is tried again
// only after the back-off; one that worked, at once.
void judge_reopened_port(std::chrono::steady_clock::time_point now, bool worked) {
  if (!opened_at) return;
  if (worked || now - *opened_at >= PortBackoff::longest_delay) {
    reopen_backoff.reset();
  } else {
    reopen_backoff.failed(now);
  }
  opened_at.reset();
}

// Two hexadecimal digits and a space between the bytes of a channel.
void append_channel(std::string& text, const Channel& channel) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  for (const std::uint8_t byte : channel) {
    if (!text.empty() && text.back() != ' ') text += ' ';
    text += digits[byte >> 4U];
    text += digits[byte & 0x0FU];
  }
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

void SkipReport::add(const Channel& channel) {
  ++count_;
  const auto listed = std::span(listed_).first(listed_count_);
  if (std::find(listed.begin(), listed.end(), channel) != listed.end()) return;
  if (listed_count_ == listed_most) {
    more_ = true;
    return;
  }
  listed_[listed_count_++] = channel;
}

void SkipReport::print() const {
  if (count_ == 0) return;
  std::string channels_text;
  for (std::size_t i = 0; i < listed_count_; ++i) {
    if (i > 0) channels_text += ", ";
    append_channel(channels_text, listed_[i]);
  }
  if (more_) channels_text += ", ...";
  trace({"skipped ", Decimal(count_), " superseded commands on channels ", channels_text});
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
  opened_at.reset();
  if (opened.fd >= 0) opened_at = steady_now();
  ever_open = opened.fd >= 0;
  {
    const MutexLock lock(control_port_mutex);
    fd1 = opened.fd;
    crash_stop_port(opened.fd);
    port_state = PortState::open;
    channels.clear();
    discarded_frames = 0;
    probe_out = resend_whole = port_worked = false;
    skipped = SkipReport{};
  }
  if (opened.fd < 0)
    service_notify("STATUS=control port " + path + " missing: " + std::string(ErrorText(opened.error)));
}

FrameReport serial_Write(PayloadView payload) {
  const std::optional<Frame> frame = build_frame(gframe_layout.load(), payload);
  if (!frame) return FrameReport::none();
  const MutexLock lock(control_port_mutex);
  FrameReport written;
  // Every channel waits: they go now rather than one of them never.
  if (channels.full_of_unsent()) written = send_unsent(fd1);
  record(*frame, FrameKind::drive);
  return written;
}

void control_port_stop(std::span<const Payload> stops, FrameReports& reports) {
  const MutexLock lock(control_port_mutex);
  record_stops(stops);
  reports.add(send_unsent(fd1));
}

SkipReport control_port_flush(FrameReports& reports) {
  const MutexLock lock(control_port_mutex);
  reports.add(send_unsent(fd1));
  return std::exchange(skipped, SkipReport{});
}

void control_port_tick(std::span<const Payload> burst, FrameReports& reports) {
  const MutexLock lock(control_port_mutex);
  const bool tripped = !burst.empty();
  record_stops(burst);
  const int fd = fd1;
  if (fd < 0 || port_state == PortState::lost) return;
  // Nothing may be written for a while (no command, watchdog not tripped);
  // a hang-up still shows here.
  if (const int loss = port_loss(fd)) {
    reports.add(lose(loss));
    return;
  }
  if (port_state == PortState::stalled) {
    probe_stalled_port(fd, tripped, reports);
    return;
  }
  if (resend_whole) {
    resend_whole = false;
    Bytes bytes{};
    reports.add(send(fd, channels.whole(bytes, !tripped)));
    return;
  }
  if (tripped) reports.add(send_unsent(fd));
}

void control_port_reopen(std::chrono::steady_clock::time_point now) {
  bool worked = false;
  {
    const MutexLock lock(control_port_mutex);
    if (fd1 >= 0 && port_state != PortState::lost) return;
    worked = port_worked;
  }
  judge_reopened_port(now, worked);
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
      resend_whole = true;
      port_worked = false;
    }
  }
  if (error != 0) {
    report_error("reopen serial port", error);
    reopen_backoff.failed(now);
    return;
  }
  opened_at = now;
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
