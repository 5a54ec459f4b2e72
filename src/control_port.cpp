#include "control_port.h"

#include "clock.h"
#include "output.h"
#include "thread_annotations.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

namespace {

// How long a frame may wait for the port to drain before it is given up.
constexpr std::chrono::milliseconds frame_drain_budget{500};

Mutex control_port_mutex;

// The unsent end of a frame that a stalled port took only part of. The
// start is queued on the port already, so the end goes out before the next
// frame: the board must only ever see whole frames.
Frame torn_rest GUARDED_BY(control_port_mutex){};
std::size_t torn_size GUARDED_BY(control_port_mutex) = 0;
bool control_port_failing GUARDED_BY(control_port_mutex) = false;

// Writes all of `rest` by `deadline`; returns why it could not, and leaves
// in `rest` what is still unsent.
FrameReport write_bytes(int fd, std::span<const std::uint8_t>& rest, std::chrono::steady_clock::time_point deadline) {
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n > 0) {
      rest = rest.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return FrameReport::error(errno);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_now());
    pollfd port{fd, POLLOUT, 0};
    if (left.count() <= 0 || poll(&port, 1, static_cast<int>(left.count())) <= 0) return FrameReport::stalled();
  }
  return FrameReport::none();
}

// Writes the whole frame; returns why it could not. The port is
// non-blocking, so a full output buffer gives a short or would-block write;
// we wait for room rather than leave a torn frame on the wire, which the
// board would misread.
FrameReport write_frame(int fd, const Frame& frame) REQUIRES(control_port_mutex) {
  const auto deadline = steady_now() + frame_drain_budget;
  if (torn_size > 0) {
    std::span<const std::uint8_t> rest(torn_rest.data(), torn_size);
    const FrameReport problem = write_bytes(fd, rest, deadline);
    std::memmove(torn_rest.data(), rest.data(), rest.size());
    torn_size = problem.is_stall() ? rest.size() : 0;
    // Still stuck: this frame is lost whole, which keeps the wire in step.
    if (!problem.empty()) return problem;
  }
  std::span<const std::uint8_t> rest(frame);
  const FrameReport problem = write_bytes(fd, rest, deadline);
  // After an error other than a stall the port's queue is gone as well (a
  // hang-up flushes it), and the end of the frame would only be noise.
  if (problem.is_stall() && rest.size() < frame.size()) {
    std::copy(rest.begin(), rest.end(), torn_rest.begin());
    torn_size = rest.size();
  }
  return problem;
}

}  // namespace

void FrameReport::print() const {
  if (problem_ == stalled_port) {
    report({"write control frame: port did not drain"});
  } else if (problem_ != no_problem) {
    report({"write control frame: ", ErrorText(problem_)});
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

FrameReport serial_Write(PayloadView payload) {
  const std::optional<Frame> frame = build_frame(gframe_layout.load(), payload);
  // A port that failed to open was reported at start; frames to it are lost.
  if (!frame || fd1 < 0) return FrameReport::none();
  const MutexLock lock(control_port_mutex);
  const FrameReport problem = write_frame(fd1, *frame);
  const bool first_of_run = !control_port_failing;
  control_port_failing = !problem.empty();
  return first_of_run ? problem : FrameReport::none();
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
      if (ioctl(fd1, TIOCOUTQ, &queued) != 0) return FrameReport::error(errno);
    }
    if (queued == 0) return FrameReport::none();
    if (steady_now() >= deadline) return FrameReport::stalled();
    Delay_Ms(0, poll_ms);
  }
}
