#include "gps_reader.h"

#include "clock.h"
#include "device_state.h"
#include "gps.h"
#include "output.h"
#include "serial_port.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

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

namespace {

// Polls of an open port are 2 s apart: a receiver sends a fix a second,
// and only the latest counts.
constexpr std::int32_t poll_seconds = 2;

// Reads everything that is waiting, not one buffer's worth: a receiver at
// 9600 baud sends far more than 255 bytes between polls. The loss, if the
// port went away.
int read_all(GpsLine& line) {
  std::array<std::uint8_t, 255> buffer{};
  for (;;) {
    const PortRead got = read_waiting(fd2, buffer);
    if (got.size == 0) return got.loss;
    gps_line_feed(line, std::span(reinterpret_cast<const char*>(buffer.data()), got.size));
  }
}

// One attempt to open the port again; true once it is in place.
bool reopen(const GpsPort& port, PortBackoff& backoff) {
  const auto now = steady_now();
  if (!backoff.due(now)) return false;
  const PortOpen opened = open_serial(port.path);
  const int error = opened.fd < 0 ? opened.error : install_port(fd2, opened.fd);
  if (error != 0) {
    backoff.failed(now);
    return false;
  }
  backoff.reset();
  return true;
}

}  // namespace

void serial_Receive_2(const GpsPort& port) {
  GpsLine line;
  PortBackoff backoff;
  // A port that failed to open was reported at start.
  bool lost = fd2 < 0;
  bool ever_open = !lost;
  for (;;) {
    if (lost) {
      if (reopen(port, backoff)) {
        lost = false;
        // A sentence cut by the loss must not join the first one after it.
        line = GpsLine{};
        report({ever_open ? "GPS port back" : "GPS port open"});
        ever_open = true;
        continue;
      }
      // Wakes for the next attempt; at most a poll period, as before.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(backoff.next_try() - steady_now());
      const auto sleep = std::clamp(wait, std::chrono::milliseconds(1), std::chrono::milliseconds(poll_seconds * 1000));
      Delay_Ms(static_cast<std::int32_t>(sleep.count() / 1000), static_cast<std::int32_t>(sleep.count() % 1000));
      continue;
    }
    if (const int loss = read_all(line)) {
      report({"GPS port lost: ", LossText(loss)});
      lost = true;
      continue;
    }
    Delay_Ms(poll_seconds, 0);
  }
}

void* serial_usart2(void* port) {
  trace({"serial_usart 2 start"});
  serial_Receive_2(*static_cast<const GpsPort*>(port));
}
