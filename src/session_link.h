// The daemon's side of the session agent (session_socket.h): when a session
// user is configured, the viewer and the refresh script are started by the
// agent in the car's desktop session, as that user, and not by the daemon.
//
// The daemon listens; an agent connects when its session starts. Only a
// peer of the session user's uid is taken, one at a time (a new one
// replaces the old); refused peers are reported at most once a second.
// The viewer's URL, handed over about 10 s after start, is sent as soon as
// an agent is connected: at once, or when one connects later. Nothing from
// the broker reaches the agent but the bare request "refresh".
//
// Threads: main builds the SessionLink in the main thread before the
// workers start, only when a session user is configured; listen is worker
// 7's (session_listener), send_viewer runs in worker 5 and refresh in
// worker 6. They share the agent's socket, the viewer URL not yet sent and
// the state of the refresh run, guarded by the link's mutex; only the
// listener closes the socket. No call waits on the agent while holding the
// mutex, and none runs in the network thread.
#pragma once

#include "thread_annotations.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <string>

class LineReader;

class SessionLink {
 public:
  // Listens at `socket_path` (session_socket.h) for the agent of user
  // `uid`. When no socket can be made (reported) the children are not
  // started at all: the daemon leaves them to an agent that cannot come.
  SessionLink(uid_t uid, const std::string& socket_path);
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  // Hands the viewer's URL to the agent, now or when it connects.
  void send_viewer(const std::string& url) EXCLUDES(mutex_);

  // Asks the agent for one run of the refresh script and waits until it
  // says "done", leaves, or `limit` and a margin for its own stop have
  // passed.
  void refresh(std::chrono::seconds limit) EXCLUDES(mutex_);

  // Takes agents and their answers; never returns. Returns at once when no
  // socket could be made.
  void listen() EXCLUDES(mutex_);

 private:
  class RefusedPeers;
  void send_viewer_now() REQUIRES(mutex_);
  void agent_arrived(int fd) EXCLUDES(mutex_);
  void agent_left() EXCLUDES(mutex_);
  void take_answer(const std::string& line) EXCLUDES(mutex_);
  int current_agent() EXCLUDES(mutex_);
  bool accept_agent(RefusedPeers& refused);
  void read_answers(LineReader& reader);

  const uid_t uid_;
  // Made by the constructor, read by the listener only.
  const int listen_fd_;

  Mutex mutex_;
  std::condition_variable_any refresh_answered_;
  int agent_fd_ GUARDED_BY(mutex_) = -1;
  std::string viewer_url_ GUARDED_BY(mutex_);  // empty: none to send
  bool refresh_running_ GUARDED_BY(mutex_) = false;
};

// Worker 7's entry: `link` is main's SessionLink, or nullptr when no
// session user is configured; then it returns at once.
void* session_listener(void* link);
