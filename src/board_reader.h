// The control-board reader: traces what the control board sends on the
// control port.
//
// Threads: serial_usart1 is worker 1's entry and runs serial_Receive_1,
// which never returns. Reads fd1 (atomic: the watchdog may reopen the port,
// which keeps its number); shares no other state.
#pragma once

// Worker 1: traces what the control board sends. Never returns.
[[noreturn]] void serial_Receive_1();
void* serial_usart1(void* unused);
