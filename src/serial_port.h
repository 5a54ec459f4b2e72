// Port setup: opens and configures the control port (fd1) and the GPS port
// (fd2), and reads what is waiting on either. These are the only functions
// that open, configure or read a serial port, and the only ones that report
// their failures.
//
// Threads: serial_Init and init_serial run in the main thread before the
// workers start; they write fd1 and fd2 (see device_state.h). read_waiting
// runs in the readers' workers (1 and 4), each on its own descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// The two serial ports' device paths.
struct PortPaths {
  std::string control;
  std::string gps;
};

// Opens the device at `path` in raw 9600 baud 8N1 mode; -1 when it fails.
int init_serial(const char* path, int speed);
// Opens both ports into fd1 and fd2; -1 when either failed, otherwise fd2.
int serial_Init(const PortPaths& paths);

// Reads what is waiting on a non-blocking port, at most buffer.size() bytes;
// 0 when nothing came or the read failed (the readers poll again later).
std::size_t read_waiting(int fd, std::span<std::uint8_t> buffer);
