#include "testkit/ports.h"

#include "testkit/error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>

namespace testkit {

namespace {

constexpr int first_port = 20000;
constexpr int last_port = 32767;

// A loopback TCP socket, closed when it goes out of scope.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) fail_errno("socket");
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address_.sin_port = htons(static_cast<std::uint16_t>(port));
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool bind() { return ::bind(fd_, address(), sizeof address_) == 0; }
  bool connect() { return ::connect(fd_, address(), sizeof address_) == 0; }

 private:
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  int fd_;
  sockaddr_in address_{};
};

// The ports this process handed out lately. A broker's listeners (or a
// cluster's nodes) are all chosen before any of them binds, so a port that
// is still free may already be another listener's: without this record
// the same port could come twice, and the broker never start.
class RecentPorts {
 public:
  // True, and `port` recorded, when it was not handed out lately.
  bool take(int port) {
    const std::lock_guard lock(mutex_);
    if (std::find(ports_.begin(), ports_.end(), port) != ports_.end()) return false;
    if (ports_.size() == most) ports_.pop_front();
    ports_.push_back(port);
    return true;
  }

 private:
  static constexpr std::size_t most = 512;
  std::mutex mutex_;
  std::deque<int> ports_;
};

RecentPorts recent_ports;

}  // namespace

int free_port() {
  thread_local std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = std::uniform_int_distribution<int>(first_port, last_port)(pick);
    if (LoopbackSocket(port).bind() && recent_ports.take(port)) return port;
  }
  fail("no free loopback port");
}

bool accepts_connections(int port) { return LoopbackSocket(port).connect(); }

}  // namespace testkit
