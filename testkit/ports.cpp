#include "testkit/ports.h"

#include "testkit/error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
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

}  // namespace

int free_port() {
  thread_local std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = std::uniform_int_distribution<int>(first_port, last_port)(pick);
    if (LoopbackSocket(port).bind()) return port;
  }
  fail("no free loopback port");
}

bool accepts_connections(int port) { return LoopbackSocket(port).connect(); }

}  // namespace testkit
