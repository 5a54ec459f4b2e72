/*
 * Carries newline-ended text lines between daemon and agent over a Unix stream socket in the
 * abstract namespace. One side calls session_listen, the other session_connect, and each checks
 * the peer with session_peer_is before it reads a line. session_send writes without blocking, and
 * LineReader gives received lines back one at a time. A reader's buffer belongs to one connection
 * and must start empty for the next.
 */
#include "session_socket.h"

#include "output.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace {

// The address of an abstract name: a zero byte, then the name, not
// terminated; its length counts only what is used.
socklen_t abstract_address(std::string_view name, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // Keeps the copy inside sun_path by cutting a longer name; session_socket_name_ok refuses such
  // names beforehand.
  const std::size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  // Every counted byte is part of an abstract name, trailing zeros too, so both sides must count
  // alike: "abc" gives the path's offset plus 4.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

int stream_socket() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) report_error("session socket", errno);
  return fd;
}

}  // namespace

bool session_socket_name_ok(std::string_view name) {
  // sun_path holds 108 bytes, the leading zero byte one of them.
  constexpr std::size_t longest = 100;
  return !name.empty() && name.size() <= longest;
}

bool session_user_id(const char* name, uid_t& uid) {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // An unknown name returns 0 with `found` null, hence both tests; `uid` is then left as it was.
  if (getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  uid = found->pw_uid;
  return true;
}

int session_listen(std::string_view name) {
  const int fd = stream_socket();
  if (fd < 0) return -1;
  sockaddr_un address;
  const socklen_t length = abstract_address(name, address);
  // An abstract name goes away with its socket, so no old file needs removing before bind.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0) {
    report_error("listen on session socket @" + std::string(name), errno);
    close(fd);
    return -1;
  }
  return fd;
}

int session_connect(std::string_view name, bool report_failure) {
  const int fd = stream_socket();
  if (fd < 0) return -1;
  sockaddr_un address;
  const socklen_t length = abstract_address(name, address);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (report_failure) report_error("connect to session socket @" + std::string(name), errno);
    close(fd);
    return -1;
  }
  return fd;
}

bool session_peer_is(int fd, uid_t uid, std::string_view role) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    report_error("session peer credentials", errno);
    return false;
  }
  // An abstract name has no file permissions, so this uid comparison decides who is accepted.
  if (peer.uid == uid) return true;
  report({"session socket: refused a ", role, " of uid ", Decimal(peer.uid), " (expected uid ", Decimal(uid), ")"});
  return false;
}

bool session_send(int fd, std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  // session_link calls this with its mutex held, so it must not block; MSG_NOSIGNAL turns a
  // departed peer into an error instead of a SIGPIPE.
  const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(bytes.size())) return true;
  // A short send can only happen on a socket that is full: the line is
  // lost either way, and the other side sees a broken one and leaves.
  report_error("send to session socket", sent < 0 ? errno : EAGAIN);
  return false;
}

std::optional<std::string> LineReader::take_line() {
  const auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(used_);
  const auto newline = std::find(buffer_.begin(), end, '\n');
  if (newline == end) return std::nullopt;
  std::string line(buffer_.begin(), newline);
  used_ = static_cast<std::size_t>(end - (newline + 1));
  // Moves the rest to the front: "done\nref" yields "done" and leaves "ref" with used_ at 3.
  std::copy(newline + 1, end, buffer_.begin());
  return line;
}

LineReader::Status LineReader::next(int fd, std::string& line) {
  // Buffered lines come before any read, so those received ahead of a close are still delivered.
  if (std::optional<std::string> whole = take_line()) {
    line = std::move(*whole);
    return Status::line;
  }
  // With no room left, recv would be asked for 0 bytes and its 0 would look like a close.
  if (used_ == buffer_.size()) {
    report({"session socket: a line longer than ", Decimal(session_line_max), " bytes"});
    return Status::closed;
  }
  const ssize_t got = recv(fd, buffer_.data() + used_, buffer_.size() - used_, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return Status::waiting;
  if (got < 0) report_error("read session socket", errno);
  // 0 means the peer closed; an unfinished last line is dropped.
  if (got <= 0) return Status::closed;
  used_ += static_cast<std::size_t>(got);
  if (std::optional<std::string> whole = take_line()) {
    line = std::move(*whole);
    return Status::line;
  }
  return Status::waiting;
}
