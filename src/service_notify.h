// Messages to the service manager, in systemd's notify protocol: one
// datagram per message ("READY=1", "STATUS=...", "WATCHDOG=1") to the socket
// that systemd names in NOTIFY_SOCKET. Run by hand or in the tests, with no
// such socket, every message is dropped.
//
// The status line (STATUS=) is made of parts, one per source: the broker
// link, the control port, the GPS port; each source sets its own part and
// the whole line goes out, e.g. "broker: connected to 192.0.2.7:1883;
// control port /dev/ttyS3: open; GPS port /dev/ttyS0: missing: No such
// file or directory". The broker link sets its part with service_status
// on each change of its state (connected to which node, refused and why,
// retrying in n s); report_broker_refusal does so for a refusal.
//
// Threads: service_notify_open runs in the main thread before the workers
// start; service_notify and service_status from any thread afterwards. The
// socket is written only by sendto, which the kernel serialises; the parts
// of the status line are guarded by their own mutex, released before the
// line is sent.
#pragma once

#include <string_view>

enum class StatusPart { broker, control_port, gps_port };

// Opens the socket for `socket_path` (NOTIFY_SOCKET; nullptr or empty: no
// service manager). A path that starts with "@" is in the abstract
// namespace. Returns false, after one error line, when it cannot be used.
bool service_notify_open(const char* socket_path);

// Sends one message; a message the manager cannot take is dropped.
void service_notify(std::string_view message);

// Sets one part of the status line and sends the whole line.
void service_status(StatusPart part, std::string_view text);
