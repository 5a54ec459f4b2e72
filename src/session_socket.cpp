#include "session_socket.h"

#include "output.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// sun_path holds 108 bytes, the terminating zero one of them.
constexpr std::size_t longest_path = sizeof(sockaddr_un::sun_path) - 1;

socklen_t path_address(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::min(path.size(), longest_path);
  std::memcpy(address.sun_path, path.data(), length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
}

int stream_socket() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) report_error("session socket", errno);
  return fd;
}

// The directory's access list as the kernel takes it (system.posix_acl_access):
// its owner may do anything, `agent_uid` may only look names up, its group
// and everyone else nothing. An entry for the owner's own uid is allowed, and
// changes nothing.
bool grant_lookup_to(int directory, uid_t agent_uid) {
  constexpr auto no_id = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
  // The kernel reads the list little-endian.
  const auto entry = [](int tag, int permissions, std::uint32_t id) {
    return posix_acl_xattr_entry{htole16(static_cast<std::uint16_t>(tag)),
                                 htole16(static_cast<std::uint16_t>(permissions)), htole32(id)};
  };
  struct {
    posix_acl_xattr_header header;
    std::array<posix_acl_xattr_entry, 5> entries;
  } list{{htole32(POSIX_ACL_XATTR_VERSION)},
         {entry(ACL_USER_OBJ, ACL_READ | ACL_WRITE | ACL_EXECUTE, no_id), entry(ACL_USER, ACL_EXECUTE, agent_uid),
          entry(ACL_GROUP_OBJ, 0, no_id), entry(ACL_MASK, ACL_EXECUTE, no_id), entry(ACL_OTHER, 0, no_id)}};
  static_assert(sizeof list == sizeof(posix_acl_xattr_header) + 5 * sizeof(posix_acl_xattr_entry));
  return fsetxattr(directory, "system.posix_acl_access", &list, sizeof list, 0) == 0;
}

// The socket's directory, once it is the daemon's own and open to the agent
// alone; -1 otherwise (reported).
int claim_directory(const std::string& directory, uid_t agent_uid) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    report_error("session socket directory " + directory, errno);
  } else if (st.st_uid != geteuid()) {
    report({"session socket directory ", directory, ": belongs to uid ", Decimal(st.st_uid), ", not to the daemon's"});
  } else if (!grant_lookup_to(fd, agent_uid)) {
    report_error("session socket directory " + directory + ": open it to uid " + std::to_string(agent_uid), errno);
  } else {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// Binds and listens at `path`, in the claimed `directory`; false when it
// could not (reported).
bool listen_at(int fd, int directory, const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  // What a daemon before left: only the daemon's user can write there.
  if (unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) {
    report_error("remove old session socket " + path, errno);
    return false;
  }
  sockaddr_un address;
  const socklen_t length = path_address(path, address);
  // The socket's own mode must let the agent write to it; the directory
  // keeps everyone else out.
  constexpr mode_t anyone_may_connect = 0666;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      fchmodat(directory, name.c_str(), anyone_may_connect, 0) != 0 || listen(fd, 4) != 0) {
    report_error("listen on session socket " + path, errno);
    return false;
  }
  return true;
}

}  // namespace

bool session_socket_path_ok(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return path.starts_with('/') && path.size() <= longest_path && slash + 1 < path.size();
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

int session_listen(const std::string& path, uid_t agent_uid) {
  const std::string directory = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  const int directory_fd = claim_directory(directory, agent_uid);
  if (directory_fd < 0) return -1;
  int fd = stream_socket();
  if (fd >= 0 && !listen_at(fd, directory_fd, path)) {
    close(fd);
    fd = -1;
  }
  close(directory_fd);
  return fd;
}

int session_connect(const std::string& path, bool report_failure) {
  const int fd = stream_socket();
  if (fd < 0) return -1;
  sockaddr_un address;
  const socklen_t length = path_address(path, address);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (report_failure) report_error("connect to session socket " + path, errno);
    close(fd);
    return -1;
  }
  return fd;
}

std::optional<uid_t> session_peer_uid(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    report_error("session peer credentials", errno);
    return std::nullopt;
  }
  return peer.uid;
}

void report_refused_peer(std::string_view role, uid_t peer, uid_t expected) {
  report({"session socket: refused a ", role, " of uid ", Decimal(peer), " (expected uid ", Decimal(expected), ")"});
}

bool session_peer_is(int fd, uid_t uid, std::string_view role) {
  const std::optional<uid_t> peer = session_peer_uid(fd);
  if (peer == uid) return true;
  if (peer) report_refused_peer(role, *peer, uid);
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
