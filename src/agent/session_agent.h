// The session agent, dunecrawl-session: runs as the desktop user in the
// car's desktop session and starts, on the daemon's word, the camera viewer
// and the refresh script there, as that user, on that display.
//
// It connects to the daemon's session socket (session_socket.h), takes it
// only when the daemon runs as the configured daemon user, and reconnects
// with a back-off when the daemon is not there or leaves. It starts nothing
// but its own configured browser, with a URL that passes the daemon's own
// rule (viewer_url_ok), and its own configured refresh script, with no
// arguments; nothing the daemon sends reaches a command line but that URL.
//
// Threads: one, the agent's main thread; shares no state.
#pragma once

#include "script_run.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

struct AgentSettings {
  std::string display;  // the session's DISPLAY
  std::string browser = "firefox --new-window";
  std::string refresh_script = "/home/rigbox/car/master/recam.sh";
  std::chrono::seconds refresh_timeout{refresh_timeout_default_seconds};
  uid_t daemon_uid = 0;
  std::string socket_path;  // see session_socket.h
};

using AgentEnvLookup = std::function<const char*(const char* name)>;

// Fills `out` from the agent's environment: DISPLAY, DUNECRAWL_BROWSER,
// DUNECRAWL_REFRESH_SCRIPT, DUNECRAWL_REFRESH_TIMEOUT and
// DUNECRAWL_DAEMON_USER (default dunecrawl, looked up once) and
// DUNECRAWL_SESSION_SOCKET. On a bad
// setting returns false with one line in `error`.
bool agent_settings_load(AgentSettings& out, const AgentEnvLookup& lookup, std::string& error);

// Serves the daemon, connecting again whenever it leaves. Never returns.
[[noreturn]] void agent_run(const AgentSettings& settings);
