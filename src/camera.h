// Camera helpers: the viewer browser, launched once by worker 5 (or by the
// session agent), and the start of a child process, which the refresh worker (refresh.h) uses for
// the camera refresh script.
//
// Children are started directly with an argument vector, never through a
// shell, with "DISPLAY" set in their environment, every signal at its
// default action and none blocked: the daemon blocks its stop signals for
// the signal thread, and libmosquitto ignores SIGPIPE, and a child would
// inherit both. Reads only the CameraSettings it is handed and the process
// environment; shares no state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

struct CameraSettings {
  std::string viewer_host;  // empty: no viewer is launched
  std::string viewer_device_id;
  std::string display;
  std::string browser;  // the viewer command's words before the URL
  std::string refresh_script;
  std::chrono::seconds refresh_timeout{0};  // past it the script is stopped
};

// True for a plain host name (letters, digits, "-" and ".") with an
// optional ":port".
bool viewer_host_ok(std::string_view host);

// The viewer's URL, for a host that viewer_host_ok takes.
std::string viewer_url(const CameraSettings& camera);
// True for a URL that viewer_url could have made: the session agent takes
// no other.
bool viewer_url_ok(std::string_view url);

// The viewer command: the words of `browser`, then the URL.
std::vector<std::string> viewer_command(std::string_view browser, const std::string& url);
std::vector<std::string> viewer_command(const CameraSettings& camera);

enum class ChildGroup : bool {
  daemon,  // stays in the daemon's process group
  own,     // leads a process group of its own, which can be ended whole
};
// Starts argv[0], searched on PATH, with argv; its process ID, or -1 when
// it could not be started (reported).
pid_t start_child(std::vector<std::string> argv, const std::string& display, ChildGroup group);

// Launches the viewer, or hands its URL to the session agent when one
// starts the children (session_link.h), and prints "close cam". Returns its process ID, or -1
// when nothing was launched; the caller reaps it with reap_child.
pid_t opencamsh(const CameraSettings& camera);
// Waits for a child started by this module.
void reap_child(pid_t child);

// Worker 5: 10 s after start, launches the viewer and waits for it to end.
// `camera` points to the CameraSettings, which outlive the worker.
void* opensh(void* camera);
