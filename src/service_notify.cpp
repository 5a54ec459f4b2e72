#include "service_notify.h"

#include "output.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {

// The status line's parts, in the order they are shown.
constexpr std::array<std::string_view, 3> part_names{"broker: ", "control port ", "GPS port "};

// Written once by main before the workers start; atomic all the same, as
// the output writer may already run.
std::atomic<ServiceManager*> installed{nullptr};

}  // namespace

bool ServiceManager::open(const char* socket_path) {
  if (socket_path == nullptr || *socket_path == '\0') return true;
  const std::string_view path(socket_path);
  if (path.size() >= sizeof address_.sun_path || (path[0] != '/' && path[0] != '@')) {
    report({"NOTIFY_SOCKET: is not a socket path"});
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    report_error("service manager socket", errno);
    return false;
  }
  address_.sun_family = AF_UNIX;
  path.copy(address_.sun_path, path.size());
  // An abstract address starts with a zero byte and has no terminating one.
  if (path[0] == '@') address_.sun_path[0] = '\0';
  address_size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  fd_ = fd;
  return true;
}

void ServiceManager::notify(std::string_view message) const {
  if (fd_ < 0) return;
  // A manager that is gone or busy cannot be helped from here: the message
  // is dropped, and the next one tries again.
  (void)sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&address_), address_size_);
}

std::string ServiceManager::status_line() const {
  std::string line = "STATUS=";
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (parts_[i].empty()) continue;
    if (line.size() > 7) line += "; ";
    line += part_names[i];
    line += parts_[i];
  }
  return line;
}

void ServiceManager::status(StatusPart part, std::string_view text) {
  std::string line;
  {
    const MutexLock lock(status_mutex_);
    parts_[static_cast<std::size_t>(part)] = text;
    line = status_line();
  }
  notify(line);
}

void service_manager_install(ServiceManager& manager) { installed.store(&manager); }

void service_notify(std::string_view message) {
  if (const ServiceManager* manager = installed.load()) manager->notify(message);
}

void service_status(StatusPart part, std::string_view text) {
  if (ServiceManager* manager = installed.load()) manager->status(part, text);
}
