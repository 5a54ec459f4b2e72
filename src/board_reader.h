// The control-board reader: traces what the control board sends on the
// control port.
//
// Threads: serial_usart1 is worker 1's entry, the system's name for
// board_reader_run, which never returns. Reads fd1 (atomic: the watchdog
// may reopen the port, which keeps its number); shares no other state.
#pragma once

#include <atomic>

// Worker 1: traces what the control board sends on `port`. Never returns.
[[noreturn]] void board_reader_run(const std::atomic<int>& port);
void* serial_usart1(void* unused);
