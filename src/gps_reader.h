// The GPS reader: assembles the bytes of the GPS port into NMEA lines and
// hands every finished "$GNRMC" line to the GNRMC parser (gps.h); reopens
// the port, at the same path, when it is missing or goes away, with the
// back-off of PortBackoff (serial_port.h): a port that reads end-of-file at
// once (/dev/null, a regular file) is tried again once per step of it, with
// one "lost" and one "back" line each time. One poll reads a bounded
// amount, so that a device that never runs dry cannot hold the thread.
//
// Threads: serial_usart2 is worker 4's entry, the system's name for
// gps_reader_run, which never returns; main hands it the GpsPort. It alone reads, and reopens, fd2 (atomic, set at
// start); through the parser it writes the position (position_store),
// which the status heartbeat reads. gps_line_feed touches only the line it
// is given.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

// Assembles NMEA text into lines that start at '$' and hands every finished
// line holding "$GNRMC" to the GNRMC parser.
struct GpsLine {
  static constexpr std::size_t capacity = 255;
  std::array<char, capacity + 1> text{};
  std::size_t length = 0;
};
void gps_line_feed(GpsLine& line, std::span<const char> bytes);

// What worker 4 is handed: the port's path, for reopening.
struct GpsPort {
  std::string path;
};

// Worker 4: reads the GPS port. Never returns.
[[noreturn]] void gps_reader_run(const GpsPort& port);
// `port` is a GpsPort that lives as long as the process.
void* serial_usart2(void* port);
