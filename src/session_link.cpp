#include "session_link.h"

#include "clock.h"
#include "output.h"
#include "session_socket.h"
#include "thread_annotations.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>

namespace {

// Past the script's limit the agent stops it in up to 2 s and answers; a
// hung agent must not hold the refresh worker for good.
constexpr std::chrono::seconds answer_margin{5};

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

// A new connection: kept when it is the session user's, replacing the
// agent before it; true then.
bool accept_agent() {
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EINTR && errno != ECONNABORTED) report_error("accept session agent", errno);
    return false;
  }
  if (!session_peer_is(fd, session_uid, "session agent")) {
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

bool session_link_open(uid_t uid, const std::string& socket_name) {
  session_uid = uid;
  listen_fd = session_listen(socket_name);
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
  for (;;) {
    const int agent = current_agent();
    std::array<pollfd, 2> ready{{{listen_fd, POLLIN, 0}, {agent, POLLIN, 0}}};
    if (poll(ready.data(), agent >= 0 ? 2 : 1, -1) < 0) {
      if (errno != EINTR) report_error("wait on session socket", errno);
      continue;
    }
    if ((ready[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_answers(reader);
    // What the agent before it left unread is no part of the new one's.
    if ((ready[0].revents & POLLIN) != 0 && accept_agent()) reader = LineReader{};
  }
}
