// The session socket: how the daemon and the session agent reach each
// other, check who is at the other end, and pass the lines of their
// protocol (daemon to agent "viewer <url>" and "refresh", agent to daemon
// "done" once the refresh script has ended).
//
// The socket is in the abstract namespace: the daemon's unit hides /run/user
// and /home and its runtime directory is private to it, so no path exists
// that both the daemon and a desktop user can reach without loosening the
// unit. An abstract name is reachable by both and is checked by the peer's
// credentials (SO_PEERCRED) on each side instead of by file modes.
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

// The default abstract name, without its leading zero byte. Both sides can
// be given another (DUNECRAWL_SESSION_SOCKET), for two cars' daemons on
// one machine, as on a test bench.
inline constexpr const char* default_session_socket = "dunecrawl-session";
// The longest line of the protocol: "viewer " and a URL.
inline constexpr std::size_t session_line_max = 512;

// True for a name of 1 to 100 bytes, which fits an abstract address.
bool session_socket_name_ok(std::string_view name);

// The uid of user `name` in the user database; false when there is none.
// Each side looks its peer's user up once, at start: a later change of the
// user database does not change whom it takes.
bool session_user_id(const char* name, uid_t& uid);

// A listening socket; -1 when none could be made (reported).
int session_listen(std::string_view name);
// A connected socket; -1 when the other side is not there (`report_failure`:
// said so in one line).
int session_connect(std::string_view name, bool report_failure);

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
