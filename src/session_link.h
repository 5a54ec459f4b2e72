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
// Threads: session_link_open runs in the main thread before the workers
// start; session_listener is worker 7's entry (it returns at once when no
// session user is configured); session_viewer runs in worker 5,
// session_refresh in worker 6; session_link_active in any of them. They
// share the agent's socket, the viewer URL not yet sent and the state of
// the refresh run, guarded by the session mutex; only the listener closes
// the socket. No call waits on the agent while holding the mutex, and none
// runs in the network thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

// Listens at `socket_path` (session_socket.h) for the agent of user `uid`;
// false when no socket could be made (reported): the children are then not
// started at all.
bool session_link_open(uid_t uid, const std::string& socket_path);

// True once session_link_open was called: the agent starts the children.
bool session_link_active();

// Hands the viewer's URL to the agent, now or when it connects.
void session_viewer(const std::string& url);

// Asks the agent for one run of the refresh script and waits until it says
// "done", leaves, or `limit` and a margin for its own stop have passed.
void session_refresh(std::chrono::seconds limit);

// Worker 7: takes agents and their answers. Returns at once when no
// session user is configured; otherwise never.
void* session_listener(void* unused);
