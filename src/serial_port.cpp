#include "serial_port.h"

#include "device_state.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Returns the errno value of the first step that failed, or 0.
int apply_raw_mode(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return errno;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
  // Besides flow control, the input translations go too: CR to LF and the
  // like would change the NMEA line endings and the bytes the board sends.
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // A read then waits for one byte, which O_NONBLOCK turns into EAGAIN; a
  // read of 0 bytes means only a hang-up.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return errno;
  return 0;
}

}  // namespace

PortOpen open_serial(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PortOpen{-1, errno};
  // A port that takes no line settings is used as it is, as it always was;
  // its failure is reported once, at start.
  return PortOpen{fd, apply_raw_mode(fd)};
}

namespace {

PortOpen open_reported(const std::string& path) {
  const PortOpen opened = open_serial(path);
  if (opened.fd < 0) {
    report_error("open serial port", opened.error);
  } else if (opened.error != 0) {
    report_error("configure serial port", opened.error);
  }
  return opened;
}

}  // namespace

OpenedPorts serial_Init(const PortPaths& paths) {
  OpenedPorts opened{open_reported(paths.control), open_reported(paths.gps)};
  fd1 = opened.control.fd;
  fd2 = opened.gps.fd;
  return opened;
}

PortRead read_waiting(int fd, std::span<std::uint8_t> buffer) {
  const ssize_t n = read(fd, buffer.data(), buffer.size());
  if (n > 0) return PortRead{static_cast<std::size_t>(n), 0};
  if (n == 0) return PortRead{0, port_hung_up};
  // Nothing waiting, or a signal: the reader's next poll tries again.
  if (errno == EAGAIN || errno == EINTR) return PortRead{};
  return PortRead{0, errno};
}

int port_loss(int fd) {
  pollfd port{fd, 0, 0};
  if (poll(&port, 1, 0) <= 0) return 0;
  if ((port.revents & POLLNVAL) != 0) return EBADF;
  if ((port.revents & POLLHUP) != 0) return port_hung_up;
  if ((port.revents & POLLERR) != 0) return EIO;
  return 0;
}

int install_port(std::atomic<int>& fd, int fresh) {
  const int old = fd.load();
  if (old < 0) {
    fd.store(fresh);
    return 0;
  }
  int result = -1;
  do {
    result = dup2(fresh, old);
  } while (result < 0 && errno == EINTR);
  const int error = result < 0 ? errno : 0;
  close(fresh);
  return error;
}

void PortBackoff::failed(TimePoint now) {
  next_try_ = now + delay_;
  delay_ = std::min(delay_ * 2, longest_delay);
}

void PortBackoff::opened(TimePoint now) {
  opened_at_ = now;
  working_ = false;
}

void PortBackoff::still_up(TimePoint now, bool data_came) {
  if (data_came || now - opened_at_ >= working_after) working_ = true;
}

void PortBackoff::lost(TimePoint now) {
  if (working_) {
    reset();
  } else {
    failed(now);
  }
}
