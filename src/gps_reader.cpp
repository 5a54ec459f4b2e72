#include "gps_reader.h"

#include "clock.h"
#include "device_state.h"
#include "gps.h"
#include "output.h"
#include "serial_port.h"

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

void* serial_usart2(void* /*unused*/) {
  trace({"serial_usart 2 start"});
  serial_Receive_2();
}
