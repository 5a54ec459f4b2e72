#include "session_agent.h"

#include "child_process.h"
#include "clock.h"
#include "output.h"
#include "script_run.h"
#include "session_socket.h"
#include "viewer_url.h"
#include "whole_number.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The back-off between connection attempts: from 1 s, doubled up to 30 s,
// so an agent that starts before the daemon finds it soon and one whose
// daemon stays away costs next to nothing.
constexpr std::int32_t first_retry_seconds = 1;
constexpr std::int32_t last_retry_seconds = 30;
// How often finished browsers are reaped while the daemon says nothing.
constexpr int reap_period_ms = 1000;

void reap_finished_children() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void open_viewer(const AgentSettings& settings, std::string_view url) {
  if (!viewer_url_ok(url)) {
    report({"session agent: the viewer URL is not one the daemon makes: not opened"});
    return;
  }
  start_child(viewer_command(settings.browser, std::string(url)), settings.display, ChildGroup::daemon);
}

// One line from the daemon; false when the connection is to be dropped.
bool obey(int fd, const AgentSettings& settings, std::string_view line) {
  constexpr std::string_view viewer = "viewer ";
  if (line.starts_with(viewer)) {
    open_viewer(settings, line.substr(viewer.size()));
    return true;
  }
  if (line == "refresh") {
    run_script(settings.refresh_script, settings.display, settings.refresh_timeout, [](pid_t) {});
    return session_send(fd, "done");
  }
  report({"session agent: unknown request"});
  return true;
}

void serve(int fd, const AgentSettings& settings) {
  LineReader reader;
  std::string line;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int result = poll(&ready, 1, reap_period_ms);
    reap_finished_children();
    if (result < 0 && errno != EINTR) {
      report_error("wait on session socket", errno);
      return;
    }
    if (result <= 0) continue;
    for (LineReader::Status status; (status = reader.next(fd, line)) != LineReader::Status::waiting;) {
      if (status == LineReader::Status::closed || !obey(fd, settings, line)) return;
    }
  }
}

}  // namespace

bool agent_settings_load(AgentSettings& out, const AgentEnvLookup& lookup, std::string& error) {
  AgentSettings s;
  const char* display = lookup("DISPLAY");
  if (display == nullptr || *display == '\0') {
    error = "DISPLAY: is required (the session's display)";
    return false;
  }
  s.display = display;
  if (const char* browser = lookup("DUNECRAWL_BROWSER")) s.browser = browser;
  if (const char* script = lookup("DUNECRAWL_REFRESH_SCRIPT")) s.refresh_script = script;
  if (const char* timeout = lookup("DUNECRAWL_REFRESH_TIMEOUT")) {
    const std::optional<int> seconds = parse_whole_number(timeout, 1, refresh_timeout_max_seconds);
    if (!seconds) {
      error = "DUNECRAWL_REFRESH_TIMEOUT: must be a number of seconds from 1 to 3600";
      return false;
    }
    s.refresh_timeout = std::chrono::seconds{*seconds};
  }
  s.socket_path = default_session_socket;
  if (const char* socket = lookup("DUNECRAWL_SESSION_SOCKET")) s.socket_path = socket;
  if (!session_socket_path_ok(s.socket_path)) {
    error = "DUNECRAWL_SESSION_SOCKET: must be the absolute path of a socket, of at most 107 bytes";
    return false;
  }
  const char* daemon_user = lookup("DUNECRAWL_DAEMON_USER");
  if (!session_user_id(daemon_user != nullptr ? daemon_user : "dunecrawl", s.daemon_uid)) {
    error = "DUNECRAWL_DAEMON_USER: is not a user of this system";
    return false;
  }
  out = std::move(s);
  return true;
}

void agent_run(const AgentSettings& settings) {
  std::int32_t retry = first_retry_seconds;
  for (bool reported = false;;) {
    // One line per outage, not one per attempt.
    const int fd = session_connect(settings.socket_path, !reported);
    if (fd >= 0 && session_peer_is(fd, settings.daemon_uid, "daemon")) {
      trace({"session agent: connected"});
      serve(fd, settings);
      reported = false;
      retry = first_retry_seconds;
    } else {
      reported = true;
      retry = std::min(retry * 2, last_retry_seconds);
    }
    if (fd >= 0) close(fd);
    reap_finished_children();
    Delay_Ms(retry, 0);
  }
}
