#include "session_link.h"

#include "clock.h"
#include "output.h"
#include "session_socket.h"
#include "thread_annotations.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <optional>

namespace {

// Past the script's limit the agent stops it in up to 2 s and answers; a
// hung agent must not hold the refresh worker for good.
constexpr std::chrono::seconds answer_margin{5};
// The least time between two lines about refused peers.
constexpr std::chrono::seconds refusal_quiet{1};

}  // namespace

SessionLink::SessionLink(uid_t uid, const std::string& socket_path)
    : uid_(uid), listen_fd_(session_listen(socket_path, uid)) {}

// Sends the viewer's URL if there is one and an agent to take it.
void SessionLink::send_viewer_now() {
  if (agent_fd_ < 0 || viewer_url_.empty()) return;
  session_send(agent_fd_, "viewer " + viewer_url_);
  viewer_url_.clear();
}

void SessionLink::agent_arrived(int fd) {
  const MutexLock lock(mutex_);
  agent_fd_ = fd;
  send_viewer_now();
}

// The agent left: a refresh it was running ends with it.
void SessionLink::agent_left() {
  const MutexLock lock(mutex_);
  close(agent_fd_);
  agent_fd_ = -1;
  refresh_running_ = false;
  refresh_answered_.notify_all();
}

void SessionLink::take_answer(const std::string& line) {
  if (line != "done") {
    report({"session agent: unknown answer"});
    return;
  }
  const MutexLock lock(mutex_);
  refresh_running_ = false;
  refresh_answered_.notify_all();
}

int SessionLink::current_agent() {
  const MutexLock lock(mutex_);
  return agent_fd_;
}

// Peers of another uid, said at most once a second: a process that may
// reach the socket may connect as often as it likes, and a line for each
// would flood the log. The first refusal after a quiet second is said at
// once, in full; those within the second after it are counted, and said
// in one line when the second is over. Worker 7's alone.
class SessionLink::RefusedPeers {
 public:
  explicit RefusedPeers(uid_t session_uid) : session_uid_(session_uid) {}

  void refused(uid_t peer, std::chrono::steady_clock::time_point now) {
    if (counted_ == 0 && now >= quiet_until_) {
      report_refused_peer("session agent", peer, session_uid_);
      quiet_until_ = now + refusal_quiet;
      return;
    }
    ++counted_;
    last_peer_ = peer;
  }
  // How long the listener may sleep before a count is due; -1: for ever.
  int wait_ms(std::chrono::steady_clock::time_point now) const {
    if (counted_ == 0) return -1;
    return static_cast<int>(
        std::max<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(quiet_until_ - now).count(), 0));
  }
  void report_due(std::chrono::steady_clock::time_point now) {
    if (counted_ == 0 || now < quiet_until_) return;
    report({"session socket: refused ", Decimal(counted_), " more connections, the last of uid ", Decimal(last_peer_)});
    counted_ = 0;
    quiet_until_ = now + refusal_quiet;
  }

 private:
  const uid_t session_uid_;
  std::chrono::steady_clock::time_point quiet_until_{};
  std::uint64_t counted_ = 0;
  uid_t last_peer_ = 0;
};

// A new connection: kept when it is the session user's, replacing the
// agent before it; true then.
bool SessionLink::accept_agent(RefusedPeers& refused) {
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EINTR && errno != ECONNABORTED) report_error("accept session agent", errno);
    return false;
  }
  const std::optional<uid_t> peer = session_peer_uid(fd);
  if (peer != uid_) {
    if (peer) refused.refused(*peer, steady_now());
    close(fd);
    return false;
  }
  if (current_agent() >= 0) agent_left();
  agent_arrived(fd);
  return true;
}

void SessionLink::read_answers(LineReader& reader) {
  std::string line;
  for (;;) {
    switch (reader.next(current_agent(), line)) {
      case LineReader::Status::line:
        take_answer(line);
        break;
      case LineReader::Status::waiting:
        return;
      case LineReader::Status::closed:
        agent_left();
        reader = LineReader{};
        return;
    }
  }
}

void SessionLink::send_viewer(const std::string& url) {
  const MutexLock lock(mutex_);
  viewer_url_ = url;
  send_viewer_now();
}

void SessionLink::refresh(std::chrono::seconds limit) {
  const MutexLock lock(mutex_);
  if (agent_fd_ < 0 || !session_send(agent_fd_, "refresh")) {
    report({"no session agent: the refresh script is not run"});
    return;
  }
  refresh_running_ = true;
  const auto deadline = steady_now() + limit + answer_margin;
  while (refresh_running_) {
    if (refresh_answered_.wait_until(mutex_, deadline) == std::cv_status::timeout) {
      report({"session agent did not answer the refresh"});
      refresh_running_ = false;
    }
  }
}

void SessionLink::listen() {
  if (listen_fd_ < 0) return;
  LineReader reader;
  RefusedPeers refused(uid_);
  for (;;) {
    const int agent = current_agent();
    std::array<pollfd, 2> ready{{{listen_fd_, POLLIN, 0}, {agent, POLLIN, 0}}};
    const int waited = poll(ready.data(), agent >= 0 ? 2 : 1, refused.wait_ms(steady_now()));
    refused.report_due(steady_now());
    if (waited < 0) {
      if (errno != EINTR) report_error("wait on session socket", errno);
      continue;
    }
    if ((ready[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_answers(reader);
    // What the agent before it left unread is no part of the new one's.
    if ((ready[0].revents & POLLIN) != 0 && accept_agent(refused)) reader = LineReader{};
  }
}

void* session_listener(void* link) {
  if (link != nullptr) static_cast<SessionLink*>(link)->listen();
  return nullptr;
}
