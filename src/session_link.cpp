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
#include <atomic>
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

std::atomic<bool> active{false};
// Written by session_link_open before the workers start, read by worker 7.
int listen_fd = -1;
uid_t session_uid = 0;

Mutex session_mutex;
std::condition_variable_any refresh_answered;
int agent_fd GUARDED_BY(session_mutex) = -1;
std::string viewer_url GUARDED_BY(session_mutex);  // empty: none to send
bool refresh_running GUARDED_BY(session_mutex) = false;

// Sends the viewer's URL if there is one and an agent to take it.
void send_viewer() REQUIRES(session_mutex) {
  if (agent_fd < 0 || viewer_url.empty()) return;
  session_send(agent_fd, "viewer " + viewer_url);
  viewer_url.clear();
}

void agent_arrived(int fd) {
  const MutexLock lock(session_mutex);
  agent_fd = fd;
  send_viewer();
}

// The agent left: a refresh it was running ends with it.
void agent_left() {
  const MutexLock lock(session_mutex);
  close(agent_fd);
  agent_fd = -1;
  refresh_running = false;
  refresh_answered.notify_all();
}

void take_answer(const std::string& line) {
  if (line != "done") {
    report({"session agent: unknown answer"});
    return;
  }
  const MutexLock lock(session_mutex);
  refresh_running = false;
  refresh_answered.notify_all();
}

int current_agent() {
  const MutexLock lock(session_mutex);
  return agent_fd;
}

// Peers of another uid, said at most once a second: a process that may
// reach the socket may connect as often as it likes, and a line for each
// would flood the log. The first refusal after a quiet second is said at
// once, in full; those within the second after it are counted, and said
// in one line when the second is over. Worker 7's alone.
class RefusedPeers {
 public:
  void refused(uid_t peer, std::chrono::steady_clock::time_point now) {
    if (counted_ == 0 && now >= quiet_until_) {
      report_refused_peer("session agent", peer, session_uid);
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
  std::chrono::steady_clock::time_point quiet_until_{};
  std::uint64_t counted_ = 0;
  uid_t last_peer_ = 0;
};

// A new connection: kept when it is the session user's, replacing the
// agent before it; true then.
bool accept_agent(RefusedPeers& refused) {
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EINTR && errno != ECONNABORTED) report_error("accept session agent", errno);
    return false;
  }
  const std::optional<uid_t> peer = session_peer_uid(fd);
  if (peer != session_uid) {
    if (peer) refused.refused(*peer, steady_now());
    close(fd);
    return false;
  }
  if (current_agent() >= 0) agent_left();
  agent_arrived(fd);
  return true;
}

void read_answers(LineReader& reader) {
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

}  // namespace

bool session_link_open(uid_t uid, const std::string& socket_path) {
  session_uid = uid;
  listen_fd = session_listen(socket_path, uid);
  active = true;
  return listen_fd >= 0;
}

bool session_link_active() { return active; }

void session_viewer(const std::string& url) {
  const MutexLock lock(session_mutex);
  viewer_url = url;
  send_viewer();
}

void session_refresh(std::chrono::seconds limit) {
  const MutexLock lock(session_mutex);
  if (agent_fd < 0 || !session_send(agent_fd, "refresh")) {
    report({"no session agent: the refresh script is not run"});
    return;
  }
  refresh_running = true;
  const auto deadline = steady_now() + limit + answer_margin;
  while (refresh_running) {
    if (refresh_answered.wait_until(session_mutex, deadline) == std::cv_status::timeout) {
      report({"session agent did not answer the refresh"});
      refresh_running = false;
    }
  }
}

void* session_listener(void* /*unused*/) {
  if (!active || listen_fd < 0) return nullptr;
  LineReader reader;
  RefusedPeers refused;
  for (;;) {
    const int agent = current_agent();
    std::array<pollfd, 2> ready{{{listen_fd, POLLIN, 0}, {agent, POLLIN, 0}}};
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
