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
// Threads: main builds the ServiceManager and opens it in the main thread
// before the workers start, then installs it as the process's (below);
// notify and status run in any thread afterwards. The socket is written
// only by sendto, which the kernel serialises; the parts of the status line
// are guarded by the manager's mutex, released before the line is sent.
#pragma once

#include "thread_annotations.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <string>
#include <string_view>

enum class StatusPart { broker, control_port, gps_port };

class ServiceManager {
 public:
  // Opens the socket for `socket_path` (NOTIFY_SOCKET; nullptr or empty: no
  // service manager). A path that starts with "@" is in the abstract
  // namespace. Returns false, after one error line, when it cannot be used.
  bool open(const char* socket_path);

  // Sends one message; a message the manager cannot take is dropped.
  void notify(std::string_view message) const;

  // Sets one part of the status line and sends the whole line.
  void status(StatusPart part, std::string_view text) EXCLUDES(status_mutex_);

 private:
  std::string status_line() const REQUIRES(status_mutex_);

  // Set by open before the workers start, read-only after.
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t address_size_ = 0;

  Mutex status_mutex_;
  std::array<std::string, 3> parts_ GUARDED_BY(status_mutex_);  // in StatusPart's order
};

// The process's service manager, one hook for the whole process: the ports,
// the broker link and main each set their part of one status line, from
// their own threads, and a status line is one thing the process tells.
// main installs its ServiceManager once, before the workers start; until
// then, and in a process that installs none (the unit tests), every
// message is dropped.
void service_manager_install(ServiceManager& manager);

// Through the installed manager, from any thread.
void service_notify(std::string_view message);
void service_status(StatusPart part, std::string_view text);
