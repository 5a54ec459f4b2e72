#include "control_port.h"

#include "clock.h"
#include "crash_stop.h"
#include "output.h"
#include "service_notify.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

namespace {

using Bytes = ChannelStates::Bytes;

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
      const std::string path = path_ != nullptr ? *path_ : std::string();
      service_status(StatusPart::control_port, path + ": lost: " + std::string(std::string_view(reason)));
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

ControlPort::ControlPort(std::string path, std::atomic<int>& fd) : path_(std::move(path)), fd_(fd) {}

void ControlPort::attach(PortOpen opened) {
  reopen_backoff_.reset();
  opened_at_.reset();
  if (opened.fd >= 0) opened_at_ = steady_now();
  ever_open_ = opened.fd >= 0;
  const MutexLock lock(mutex_);
  fd_ = opened.fd;
  crash_stop_port(opened.fd);
}

FrameReport ControlPort::lose(int loss) {
  state_ = PortState::lost;
  probe_out_ = false;
  return FrameReport::lost(loss, &path_);
}

// The port did not take `frames` whole: what it holds is stale by now, and
// a board that reads again must get the current state, not a backlog.
FrameReport ControlPort::begin_stall(int fd, std::size_t frames) {
  int loss = 0;
  discarded_frames_ = frames + flush_output(fd, loss);
  if (loss != 0) return lose(loss);
  state_ = PortState::stalled;
  probe_out_ = false;
  return FrameReport::stalled();
}

// Writes `bytes` of the channel states; once the port took them whole, the
// states have gone out.
FrameReport ControlPort::send(int fd, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return FrameReport::none();
  const int problem = write_once(fd, bytes);
  if (problem == EAGAIN) return begin_stall(fd, frames_in(bytes));
  if (problem != 0) return lose(problem);
  channels_.mark_sent();
  port_worked_ = true;
  return FrameReport::none();
}

// Writes what waits, while the port works.
FrameReport ControlPort::send_unsent(int fd) {
  if (fd < 0 || state_ != PortState::open) return FrameReport::none();
  Bytes bytes{};
  return send(fd, channels_.unsent(bytes));
}

// Makes the frame its channel's current state. A drive it replaces before
// the drive went out is a skip while the port works; while it is stalled,
// every drive counts as discarded.
void ControlPort::record(const Frame& frame, FrameKind kind) {
  const bool replaced = channels_.record(frame, kind);
  if (state_ == PortState::stalled) {
    if (kind == FrameKind::drive) ++discarded_frames_;
  } else if (replaced && state_ == PortState::open) {
    skipped_.add(channel_of(frame));
  }
}

void ControlPort::record_stops(FrameLayout layout, std::span<const Payload> stops) {
  for (const Payload& payload : stops) {
    if (const std::optional<Frame> frame = build_frame(layout, payload)) record(*frame, FrameKind::stop);
  }
}

// Stalled: the probe of the last tick has left the queue, or the port's
// queue is replaced with the whole current state, which then is the probe.
void ControlPort::probe_stalled_port(int fd, bool tripped, FrameReports& reports) {
  if (probe_out_ && queued_frames(fd) == 0) {
    state_ = PortState::open;
    reports.add(FrameReport::drained(discarded_frames_));
    discarded_frames_ = 0;
    // The probe was the whole state; what changed since goes now.
    reports.add(send_unsent(fd));
    return;
  }
  int loss = 0;
  discarded_frames_ += flush_output(fd, loss);
  if (loss != 0) {
    reports.add(lose(loss));
    return;
  }
  Bytes bytes{};
  const std::span<const std::uint8_t> whole = channels_.whole(bytes, !tripped);
  const int problem = whole.empty() ? EAGAIN : write_once(fd, whole);
  probe_out_ = problem == 0;
  if (probe_out_) {
    channels_.mark_sent();
    port_worked_ = true;
  }
  if (problem == EAGAIN && !whole.empty()) discarded_frames_ += flush_output(fd, loss);
  if (problem != 0 && problem != EAGAIN) loss = problem;
  if (loss != 0) reports.add(lose(loss));
}

// The watchdog thread's verdict on a port that opened and is lost again:
// one that never took a write, nor stayed up for a while, is tried again
// only after the back-off; one that worked, at once.
void ControlPort::judge_reopened_port(std::chrono::steady_clock::time_point now, bool worked) {
  if (!opened_at_) return;
  if (worked || now - *opened_at_ >= PortBackoff::longest_delay) {
    reopen_backoff_.reset();
  } else {
    reopen_backoff_.failed(now);
  }
  opened_at_.reset();
}

FrameReport ControlPort::record_drive(const FrameValue& value) {
  const std::optional<Frame> frame = build_frame(value.layout, value.payload);
  if (!frame) return FrameReport::none();
  const MutexLock lock(mutex_);
  layout_ = value.layout;
  FrameReport port_change;
  // Every channel waits: they go now rather than one of them never.
  if (channels_.full_of_unsent()) port_change = send_unsent(fd_);
  record(*frame, FrameKind::drive);
  return port_change;
}

void ControlPort::stop(std::span<const Payload> stops, FrameReports& reports) {
  const MutexLock lock(mutex_);
  record_stops(layout_, stops);
  reports.add(send_unsent(fd_));
}

SkipReport ControlPort::flush(FrameReports& reports) {
  const MutexLock lock(mutex_);
  reports.add(send_unsent(fd_));
  return std::exchange(skipped_, SkipReport{});
}

FrameLayout ControlPort::layout() const {
  const MutexLock lock(mutex_);
  return layout_;
}

void ControlPort::tick(std::span<const Payload> burst, FrameReports& reports) {
  const MutexLock lock(mutex_);
  tick_locked(layout_, burst, reports);
}

void ControlPort::tick_in(FrameLayout layout, std::span<const Payload> burst, FrameReports& reports) {
  const MutexLock lock(mutex_);
  tick_locked(layout, burst, reports);
}

void ControlPort::tick_locked(FrameLayout layout, std::span<const Payload> burst, FrameReports& reports) {
  const bool tripped = !burst.empty();
  record_stops(layout, burst);
  const int fd = fd_;
  if (fd < 0 || state_ == PortState::lost) return;
  // Nothing may be written for a while (no command, watchdog not tripped);
  // a hang-up still shows here.
  if (const int loss = port_loss(fd)) {
    reports.add(lose(loss));
    return;
  }
  if (state_ == PortState::stalled) {
    probe_stalled_port(fd, tripped, reports);
    return;
  }
  if (resend_whole_) {
    resend_whole_ = false;
    Bytes bytes{};
    reports.add(send(fd, channels_.whole(bytes, !tripped)));
    return;
  }
  if (tripped) reports.add(send_unsent(fd));
}

void ControlPort::reopen(std::chrono::steady_clock::time_point now) {
  bool worked = false;
  {
    const MutexLock lock(mutex_);
    if (fd_ >= 0 && state_ != PortState::lost) return;
    worked = port_worked_;
  }
  judge_reopened_port(now, worked);
  if (!reopen_backoff_.due(now)) return;
  const PortOpen opened = open_serial(path_);
  if (opened.fd < 0) {
    reopen_backoff_.failed(now);
    return;
  }
  int error = 0;
  {
    const MutexLock lock(mutex_);
    error = install_port(fd_, opened.fd);
    if (error == 0) {
      crash_stop_port(fd_);
      state_ = PortState::open;
      resend_whole_ = true;
      port_worked_ = false;
    }
  }
  if (error != 0) {
    report_error("reopen serial port", error);
    reopen_backoff_.failed(now);
    return;
  }
  opened_at_ = now;
  report({ever_open_ ? "control port back" : "control port open"});
  ever_open_ = true;
  service_status(StatusPart::control_port, path_ + ": open");
}

FrameReport ControlPort::drain(std::chrono::milliseconds budget) {
  // How often the queue is looked at: a stop burst takes about 26 ms at
  // 9600 baud.
  constexpr std::int32_t poll_ms = 5;
  const auto deadline = steady_now() + budget;
  for (;;) {
    int queued = 0;
    {
      const MutexLock lock(mutex_);
      if (fd_ < 0) return FrameReport::none();
      if (ioctl(fd_, TIOCOUTQ, &queued) != 0) return FrameReport::lost(errno, &path_);
    }
    if (queued == 0) return FrameReport::none();
    if (steady_now() >= deadline) return FrameReport::stalled();
    Delay_Ms(0, poll_ms);
  }
}
