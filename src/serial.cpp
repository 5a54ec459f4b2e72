#include "serial.h"

#include "delay.h"
#include "gps.h"
#include "settings.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

void apply_raw_mode(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    perror("configure serial port");
    return;
  }
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
  // Besides flow control, the input translations go too: CR to LF and the
  // like would change the NMEA line endings and the bytes the board sends.
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) perror("configure serial port");
}

// How long a frame may wait for the port to drain before it is given up.
constexpr int frame_drain_budget_ms = 500;
constexpr const char* port_stalled = "port did not drain";

// The unsent end of a frame that a stalled port took only part of. The
// start is queued on the port already, so the end goes out before the next
// frame: the board must only ever see whole frames. Guarded by
// control_port_mutex, like every write to the port.
Frame torn_rest{};
std::size_t torn_size = 0;

// Writes all of `rest` by `deadline`; returns why it could not, or nullptr,
// and leaves in `rest` what is still unsent.
const char* write_bytes(int fd, std::span<const std::uint8_t>& rest, std::chrono::steady_clock::time_point deadline) {
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n > 0) {
      rest = rest.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::strerror(errno);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd port{fd, POLLOUT, 0};
    if (left.count() <= 0 || poll(&port, 1, static_cast<int>(left.count())) <= 0) return port_stalled;
  }
  return nullptr;
}

// Writes the whole frame; returns why it could not, or nullptr. The port is
// non-blocking, so a full output buffer gives a short or would-block write;
// we wait for room rather than leave a torn frame on the wire, which the
// board would misread.
const char* write_frame(int fd, const Frame& frame) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(frame_drain_budget_ms);
  if (torn_size > 0) {
    std::span<const std::uint8_t> rest(torn_rest.data(), torn_size);
    const char* problem = write_bytes(fd, rest, deadline);
    std::memmove(torn_rest.data(), rest.data(), rest.size());
    torn_size = problem == port_stalled ? rest.size() : 0;
    // Still stuck: this frame is lost whole, which keeps the wire in step.
    if (problem != nullptr) return problem;
  }
  std::span<const std::uint8_t> rest(frame);
  const char* problem = write_bytes(fd, rest, deadline);
  // After an error other than a stall the port's queue is gone as well (a
  // hang-up flushes it), and the end of the frame would only be noise.
  if (problem == port_stalled && rest.size() < frame.size()) {
    std::copy(rest.begin(), rest.end(), torn_rest.begin());
    torn_size = rest.size();
  }
  return problem;
}

// Reads what is waiting on a non-blocking port, at most buffer.size() bytes;
// 0 when nothing came or the read failed (the reader polls again later).
std::size_t read_waiting(int fd, std::span<std::uint8_t> buffer) {
  const ssize_t n = read(fd, buffer.data(), buffer.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::mutex control_port_mutex;
bool control_port_failing = false;  // guarded by control_port_mutex

}  // namespace

int init_serial(const char* path, int /*speed: always 9600*/) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    perror("open serial port");
    return -1;
  }
  apply_raw_mode(fd);
  return fd;
}

int serial_Init() {
  fd1 = init_serial(settings.control_port.c_str(), defaults::line_speed);
  fd2 = init_serial(settings.gps_port.c_str(), defaults::line_speed);
  return fd1 < 0 || fd2 < 0 ? -1 : fd2;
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

void serial_Write(PayloadView payload) {
  const std::optional<Frame> frame = build_frame(gframe_layout.load(), payload);
  // A port that failed to open was reported at start; frames to it are lost.
  if (!frame || fd1 < 0) return;
  std::lock_guard lock(control_port_mutex);
  const char* problem = write_frame(fd1, *frame);
  // A port that has gone away fails every frame, ten times a second under
  // the watchdog: only the first failure of a run is reported.
  if (problem != nullptr && !control_port_failing) std::fprintf(stderr, "write control frame: %s\n", problem);
  control_port_failing = problem != nullptr;
}

void serial_Receive_1() {
  // Kept across polls: the fourth traced byte may come from an earlier one.
  std::array<std::uint8_t, 256> buffer{};
  for (;;) {
    const std::size_t n = read_waiting(fd1, std::span(buffer).first(253));
    if (n > 0) {
      buffer[n] = 0xFE;
      std::printf("read bite: %zu\n", n);
      for (std::size_t i = 0; i < 4; ++i) std::printf("Received chatdate: %u\n", static_cast<unsigned>(buffer[i]));
    }
    Delay_Ms(2, 0);
  }
}

void gps_line_feed(GpsLine& line, std::span<const char> bytes) {
  for (const char c : bytes) {
    if (c == '$') line.length = 0;
    if (line.length < GpsLine::capacity) {
      line.text[line.length++] = c;
      line.text[line.length] = '\0';
    }
    // The line is kept until the next '$', so bytes after a line feed join
    // it and a second line feed hands it over again.
    if (c == '\n' && std::string_view(line.text.data(), line.length).find("$GNRMC") != std::string_view::npos)
      parse_gnrmc(line.text.data());
  }
}

void serial_Receive_2() {
  GpsLine line;
  std::array<std::uint8_t, 255> buffer{};
  for (;;) {
    // Everything that is waiting, not one buffer's worth: a receiver at
    // 9600 baud sends far more than 255 bytes in the 2 s between polls.
    while (const std::size_t n = read_waiting(fd2, buffer)) {
      gps_line_feed(line, std::span(reinterpret_cast<const char*>(buffer.data()), n));
    }
    Delay_Ms(2, 0);
  }
}
