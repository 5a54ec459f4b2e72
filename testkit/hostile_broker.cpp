#include "testkit/hostile_broker.h"

#include "testkit/error.h"
#include "testkit/ports.h"
#include "testkit/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

namespace testkit {
namespace {

constexpr int poll_period_ms = 100;

// Waits up to one period for `fd` to be ready for `events`.
bool ready(int fd, short events) {
  pollfd one{fd, events, 0};
  return poll(&one, 1, poll_period_ms) > 0;
}

// Reads one whole packet (the client's CONNECT); false when the client
// left or sent something that is not one.
bool read_packet(int fd, const std::atomic<bool>& stopping) {
  const auto read_byte = [&](std::uint8_t& byte) {
    while (!stopping.load()) {
      if (!ready(fd, POLLIN)) continue;
      const ssize_t n = read(fd, &byte, 1);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return n == 1;
    }
    return false;
  };
  std::uint8_t byte = 0;
  if (!read_byte(byte)) return false;
  std::uint32_t length = 0;
  for (int shift = 0; shift < 28; shift += 7) {
    if (!read_byte(byte)) return false;
    length |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  for (; length > 0; --length)
    if (!read_byte(byte)) return false;
  return true;
}

// The fixed header of a PUBLISH (QoS 0) whose variable header and payload
// take `remaining_length` bytes.
std::string publish_header(std::uint32_t remaining_length) {
  std::string header(1, '\x30');
  do {
    auto byte = static_cast<std::uint8_t>(remaining_length & 0x7F);
    remaining_length >>= 7;
    if (remaining_length > 0) byte |= 0x80;
    header.push_back(static_cast<char>(byte));
  } while (remaining_length > 0);
  return header;
}

// Writes what it can of `bytes` to `fd` (non-blocking); how much went.
// Stops when the client closed, or the broker stops.
std::size_t write_some(int fd, std::string_view bytes, const std::atomic<bool>& stopping) {
  std::size_t sent = 0;
  while (sent < bytes.size() && !stopping.load()) {
    if (!ready(fd, POLLOUT)) continue;
    const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

void set_nonblocking(int fd) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail_errno("O_NONBLOCK");
}

}  // namespace

HostileBroker::HostileBroker(std::uint32_t remaining_length, std::optional<HostileTls> tls)
    : remaining_length_(remaining_length), tls_(std::move(tls)) {
  port_ = free_port();
  if (!tls_) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail_errno("hostile broker socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0) {
      close(listener_);
      fail_errno("hostile broker on port " + std::to_string(port_));
    }
  }
  thread_ = std::thread([this] { serve(); });
}

HostileBroker::~HostileBroker() {
  stopping_ = true;
  thread_.join();
  if (listener_ >= 0) close(listener_);
}

void HostileBroker::release() { released_ = true; }

std::vector<std::uint64_t> HostileBroker::delivered() const {
  const std::lock_guard lock(mutex_);
  return delivered_;
}

bool HostileBroker::wait_for_ended(std::size_t count, Clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, timeout, [&] { return delivered_.size() >= count; });
}

void HostileBroker::serve() {
  // A client that left makes our next write fail with EPIPE, not end the
  // test: the signal stays pending on this thread, which ends with it.
  sigset_t pipe{};
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stopping_.load()) {
    std::uint64_t delivered = 0;
    if (tls_) {
      delivered = serve_tls();
    } else {
      if (!ready(listener_, POLLIN)) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) continue;
      delivered = serve_one(client, client);
      close(client);
    }
    if (stopping_.load()) return;
    const std::lock_guard lock(mutex_);
    delivered_.push_back(delivered);
    ended_.notify_all();
  }
}

std::uint64_t HostileBroker::serve_tls() {
  std::array<int, 2> to_server{};
  std::array<int, 2> from_server{};
  if (pipe2(to_server.data(), O_CLOEXEC) != 0 || pipe2(from_server.data(), O_CLOEXEC) != 0) fail_errno("pipe2");
  // One connection a run: its end is the end of the run's output.
  Process server(SpawnSpec{.argv = {find_program("openssl"), "s_server", "-accept", std::to_string(port_), "-cert",
                                    tls_->certfile.string(), "-key", tls_->keyfile.string(), "-quiet", "-naccept", "1"},
                           .env = base_environment(),
                           .stdin_fd = to_server[0],
                           .stdout_fd = from_server[1]});
  close(to_server[0]);
  close(from_server[1]);
  set_nonblocking(to_server[1]);
  set_nonblocking(from_server[0]);
  const std::uint64_t delivered = serve_one(from_server[0], to_server[1]);
  close(to_server[1]);
  close(from_server[0]);
  server.stop();
  return delivered;
}

std::uint64_t HostileBroker::serve_one(int in, int out) {
  // CONNACK: session not present, success, no properties.
  constexpr std::string_view connack("\x20\x03\x00\x00\x00", 5);
  if (!read_packet(in, stopping_) || write_some(out, connack, stopping_) < connack.size()) return 0;
  const bool first = delivered().empty();
  while (first && !released_.load() && !stopping_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string header = publish_header(remaining_length_);
  if (write_some(out, header, stopping_) < header.size()) return 0;
  // The topic "t" and no properties, then zeros; the client closes the
  // connection whenever it has seen enough.
  std::string chunk(std::size_t{64} * 1024, '\0');
  chunk[1] = 1;
  chunk[2] = 't';
  std::uint64_t delivered = 0;
  while (delivered < remaining_length_) {
    const std::size_t size = std::min<std::uint64_t>(chunk.size(), remaining_length_ - delivered);
    const std::size_t sent = write_some(out, {chunk.data(), size}, stopping_);
    delivered += sent;
    if (sent < size) break;
    chunk[1] = chunk[2] = '\0';
  }
  return delivered;
}

}  // namespace testkit
