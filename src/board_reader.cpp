#include "board_reader.h"

#include "clock.h"
#include "device_state.h"
#include "output.h"
#include "serial_port.h"

#include <array>
#include <cstdint>
#include <span>

void board_reader_run(const std::atomic<int>& port) {
  // Kept across polls: the fourth traced byte may come from an earlier one.
  std::array<std::uint8_t, 256> buffer{};
  for (;;) {
    // A hang-up or an error is the frame writer's to notice, at its next
    // tick (control_port.h); here it reads as "nothing came".
    const std::size_t n = read_waiting(port, std::span(buffer).first(253)).size;
    if (n > 0) {
      buffer[n] = 0xFE;
      trace({"read bite: ", Decimal(n)});
      for (std::size_t i = 0; i < 4; ++i) trace({"Received chatdate: ", Decimal(unsigned{buffer[i]})});
    }
    Delay_Ms(2, 0);
  }
}

void* serial_usart1(void* /*unused*/) {
  trace({"serial_usart 1 start"});
  board_reader_run(fd1);
}
