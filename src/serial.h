// Serial links: setup of the control port (fd1) and the GPS port (fd2), the
// control-board frame writer and reader, and the GPS line reader.
//
// Threads: serial_Init runs in the main thread before the workers start.
// serial_Write is called from the main thread (command handlers) and from
// the watchdog; it serialises the two, so frames never interleave.
// serial_Receive_1 runs in worker 1, serial_Receive_2 in worker 4.
#pragma once

#include "device_state.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Opens the device at `path` in raw 9600 baud 8N1 mode; -1 when it fails.
int init_serial(const char* path, int speed);
// Opens both ports into fd1 and fd2; -1 when either failed, otherwise fd2.
int serial_Init();

// Control frame: AA, two payload bytes or EE and one, the value, FE.
using Frame = std::array<std::uint8_t, 5>;
std::optional<Frame> build_frame(FrameLayout layout, PayloadView payload);
// Writes the payload to the control board in the layout of the last motion
// command; writes nothing before the first one.
void serial_Write(PayloadView payload);

// Worker 1: traces what the control board sends. Never returns.
[[noreturn]] void serial_Receive_1();

// Assembles NMEA text into lines that start at '$' and hands every finished
// line holding "$GNRMC" to the GNRMC parser.
struct GpsLine {
  static constexpr std::size_t capacity = 255;
  std::array<char, capacity + 1> text{};
  std::size_t length = 0;
};
void gps_line_feed(GpsLine& line, std::span<const char> bytes);

// Worker 4: reads the GPS port. Never returns.
[[noreturn]] void serial_Receive_2();
