#include "service_notify.h"

#include "output.h"
#include "thread_annotations.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace {

// Set once in the main thread before the workers start, read-only after.
int notify_fd = -1;
sockaddr_un notify_address{};
socklen_t notify_address_size = 0;

// The status line's parts, in the order they are shown.
constexpr std::array<std::string_view, 3> part_names{"broker: ", "control port ", "GPS port "};
Mutex status_mutex;
std::array<std::string, 3> status_parts GUARDED_BY(status_mutex);

std::string status_line() REQUIRES(status_mutex) {
  std::string line = "STATUS=";
  for (std::size_t i = 0; i < status_parts.size(); ++i) {
    if (status_parts[i].empty()) continue;
    if (line.size() > 7) line += "; ";
    line += part_names[i];
    line += status_parts[i];
  }
  return line;
}

}  // namespace

bool service_notify_open(const char* socket_path) {
  if (socket_path == nullptr || *socket_path == '\0') return true;
  const std::string_view path(socket_path);
  if (path.size() >= sizeof notify_address.sun_path || (path[0] != '/' && path[0] != '@')) {
    report({"NOTIFY_SOCKET: is not a socket path"});
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    report_error("service manager socket", errno);
    return false;
  }
  notify_address.sun_family = AF_UNIX;
  path.copy(notify_address.sun_path, path.size());
  // An abstract address starts with a zero byte and has no terminating one.
  if (path[0] == '@') notify_address.sun_path[0] = '\0';
  notify_address_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  notify_fd = fd;
  return true;
}

void service_notify(std::string_view message) {
  if (notify_fd < 0) return;
  // A manager that is gone or busy cannot be helped from here: the message
  // is dropped, and the next one tries again.
  (void)sendto(notify_fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&notify_address), notify_address_size);
}

void service_status(StatusPart part, std::string_view text) {
  std::string line;
  {
    const MutexLock lock(status_mutex);
    status_parts[static_cast<std::size_t>(part)] = text;
    line = status_line();
  }
  service_notify(line);
}
