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

// The most one poll reads: sixteen times what 9600 baud carries in a poll.
// A real receiver never comes near it; a device that never runs dry
// (/dev/zero in place of the port) is read a bounded amount per poll
// instead of for ever.
constexpr std::size_t poll_read_max = std::size_t{16} * 960 * poll_seconds;

// What one poll found: whether data came, whether the port then had
// nothing more waiting (not so when the poll stopped at its bound), and
// the loss if the port went away.
struct PollResult {
  bool data_came = false;
  bool ran_dry = false;
  int loss = 0;
};

// Reads everything that is waiting, up to poll_read_max, not one buffer's
// worth: a receiver at 9600 baud sends far more than 255 bytes between
// polls.
PollResult read_all(GpsLine& line) {
  std::array<std::uint8_t, 255> buffer{};
  PollResult result;
  for (std::size_t total = 0; total < poll_read_max;) {
    const PortRead got = read_waiting(fd2, buffer);
    if (got.size == 0) {
      result.loss = got.loss;
      result.ran_dry = got.loss == 0;
      break;
    }
    result.data_came = true;
    total += got.size;
    gps_line_feed(line, std::span(reinterpret_cast<const char*>(buffer.data()), got.size));
  }
  return result;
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
  backoff.opened(now);
  return true;
}

}  // namespace

void gps_reader_run(const GpsPort& port) {
  GpsLine line;
  PortBackoff backoff;
  // A port that failed to open was reported at start.
  bool lost = fd2 < 0;
  bool ever_open = !lost;
  if (!lost) backoff.opened(steady_now());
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
    const PollResult poll = read_all(line);
    if (poll.loss != 0) {
      report({"GPS port lost: ", LossText(poll.loss)});
      backoff.lost(steady_now());
      lost = true;
      continue;
    }
    if (poll.ran_dry) backoff.still_up(steady_now(), poll.data_came);
    Delay_Ms(poll_seconds, 0);
  }
}

void* serial_usart2(void* port) {
  trace({"serial_usart 2 start"});
  gps_reader_run(*static_cast<const GpsPort*>(port));
}
