// The session socket: how the daemon and the session agent reach each
// other, check who is at the other end, and pass the lines of their
// protocol (daemon to agent "viewer <url>" and "refresh", agent to daemon
// "done" once the refresh script has ended).
//
// The socket lives in a directory of the daemon's own (under systemd its
// second runtime directory), which the daemon opens to the session user
// alone: an access list lets that user look names up in it, no one else
// but the daemon's user may even do that, and no one else may create a
// name there. So no other local user can take the rendezvous before the
// daemon, during its restart, or reach it to flood it. Each side also
// checks the other's uid (SO_PEERCRED): root still reaches the directory.
//
// Threads: the functions share no state; a LineReader belongs to the one
// thread that reads its socket.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Where both sides meet by default. Both can be given another path
// (DUNECRAWL_SESSION_SOCKET), for two cars' daemons on one machine, as on
// a test bench.
inline constexpr const char* default_session_socket = "/run/dunecrawl-session/socket";
// The longest line of the protocol: "viewer " and a URL.
inline constexpr std::size_t session_line_max = 512;

// True for an absolute path of a socket in a directory, of at most 107
// bytes, which fits a socket address.
bool session_socket_path_ok(std::string_view path);

// The uid of user `name` in the user database; false when there is none.
// Each side looks its peer's user up once, at start: a later change of the
// user database does not change whom it takes.
bool session_user_id(const char* name, uid_t& uid);

// A listening socket at `path`, whose directory must belong to this
// process's user; the directory is opened to `agent_uid` (and the daemon)
// alone, and a socket left there by a daemon before is replaced. -1 when
// none could be made (reported).
int session_listen(const std::string& path, uid_t agent_uid);
// A connected socket; -1 when the other side is not there (`report_failure`:
// said so in one line).
int session_connect(const std::string& path, bool report_failure);

// The uid the peer of `fd` runs as; nullopt when the system does not say
// (reported).
std::optional<uid_t> session_peer_uid(int fd);
// One line: a peer of uid `peer` was refused as a `role`.
void report_refused_peer(std::string_view role, uid_t peer, uid_t expected);
// True when the peer of `fd` runs as `uid`; otherwise one line says who was
// refused and the caller closes the socket.
bool session_peer_is(int fd, uid_t uid, std::string_view role);

// Sends one line without waiting: a full socket is a failure (reported), so
// that no caller ever blocks on the other side.
bool session_send(int fd, std::string_view line);

// Splits what arrives on a socket into lines of at most session_line_max.
class LineReader {
 public:
  enum class Status { line, waiting, closed };
  // Reads what is waiting (the socket is ready); `line` gets the next whole
  // line when the status is Status::line. Status::closed: the other side
  // left, or sent a line too long or unreadable (reported).
  Status next(int fd, std::string& line);

 private:
  std::optional<std::string> take_line();
  std::array<char, session_line_max> buffer_{};
  std::size_t used_ = 0;
};
