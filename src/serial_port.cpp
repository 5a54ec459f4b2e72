#include "serial_port.h"

#include "device_state.h"
#include "output.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int line_speed = 9600;

void apply_raw_mode(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    report_error("configure serial port", errno);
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
  if (tcsetattr(fd, TCSANOW, &tio) != 0) report_error("configure serial port", errno);
}

}  // namespace

int init_serial(const char* path, int /*speed: always 9600*/) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    report_error("open serial port", errno);
    return -1;
  }
  apply_raw_mode(fd);
  return fd;
}

int serial_Init(const PortPaths& paths) {
  fd1 = init_serial(paths.control.c_str(), line_speed);
  fd2 = init_serial(paths.gps.c_str(), line_speed);
  return fd1 < 0 || fd2 < 0 ? -1 : fd2;
}

std::size_t read_waiting(int fd, std::span<std::uint8_t> buffer) {
  // Nothing waiting (EAGAIN), a hang-up and a closed port all read as
  // "nothing came": the readers' next poll tries again, as they always have.
  const ssize_t n = read(fd, buffer.data(), buffer.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}
