/*
 * Binds a Unix datagram socket to a path and sorts what arrives into two lists, status texts and
 * the rest. Nothing reads in the background: datagrams wait in the kernel until next(), statuses()
 * or wait_status() pulls them in through receive(), so a message's time is that of its reading.
 * Whichever of them reads, a message of the other kind is kept for its own reader.
 */
#include "testkit/service_manager.h"

#include "testkit/error.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace testkit {

namespace {

constexpr std::string_view status_prefix = "STATUS=";

}  // namespace

ManagerSocket::ManagerSocket(const std::filesystem::path& path)
    : path_(path), fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) fail_errno("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof address.sun_path) fail("socket path too long: " + path.string());
  // The zeroed address and the limit one short of the array keep a terminating NUL.
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail_errno("bind");
}

ManagerSocket::~ManagerSocket() {
  ::close(fd_);
  unlink(path_.c_str());
}

bool ManagerSocket::receive(Clock::duration timeout) {
  pollfd wait{fd_, POLLIN, 0};
  // Rounds toward zero: 0.9 ms left becomes 0, a poll that does not wait.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (poll(&wait, 1, static_cast<int>(ms)) <= 0) return false;
  std::array<char, 512> buffer{};
  const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
  if (n < 0) fail_errno("recv");
  const std::string text(buffer.data(), static_cast<std::size_t>(n));
  if (text.starts_with(status_prefix)) {
    statuses_.push_back(Message{"", text.substr(status_prefix.size()), Clock::now()});
  } else {
    others_.push_back(Message{"", text, Clock::now()});
  }
  return true;
}

std::optional<Message> ManagerSocket::next(Clock::duration timeout) {
  // receive() may have brought only a status, so the list is checked again, within the same
  // deadline.
  for (const auto deadline = Clock::now() + timeout; next_other_ == others_.size();) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero() || !receive(left)) return std::nullopt;
  }
  return others_[next_other_++];
}

std::vector<Message> ManagerSocket::statuses() {
  while (receive(Clock::duration::zero())) {
  }
  return statuses_;
}

std::optional<Message> ManagerSocket::wait_status(const std::string& needle, Clock::duration timeout) {
  // Starting from zero lets a status kept before this call match too.
  std::size_t seen = 0;
  for (const auto deadline = Clock::now() + timeout;;) {
    for (; seen < statuses_.size(); ++seen)
      if (statuses_[seen].payload.find(needle) != std::string::npos) return statuses_[seen];
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    receive(left);
  }
}

}  // namespace testkit
