// Messages to the service manager, in systemd's notify protocol: one
// datagram per message ("READY=1", "STATUS=...", "WATCHDOG=1") to the socket
// that systemd names in NOTIFY_SOCKET. Run by hand or in the tests, with no
// such socket, every message is dropped.
//
// Threads: service_notify_open runs in the main thread before the workers
// start; service_notify from any thread afterwards. The socket is written
// only by sendto, which the kernel serialises.
#pragma once

#include <string_view>

// Opens the socket for `socket_path` (NOTIFY_SOCKET; nullptr or empty: no
// service manager). A path that starts with "@" is in the abstract
// namespace. Returns false, after one error line, when it cannot be used.
bool service_notify_open(const char* socket_path);

// Sends one message; a message the manager cannot take is dropped.
void service_notify(std::string_view message);
