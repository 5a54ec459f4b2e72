// Camera helpers: the viewer browser, launched once by worker 5, and the
// camera refresh script, run by the command intake (main thread) for code 2.
//
// Both are started directly with an argument vector, never through a shell,
// with "DISPLAY" set in their environment. Reads only the CameraSettings it
// is handed and the process environment; shares no state.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

struct CameraSettings {
  std::string viewer_host;  // empty: no viewer is launched
  std::string viewer_device_id;
  std::string display;
  std::string browser;  // the viewer command's words before the URL
  std::string refresh_script;
};

// True for a plain host name (letters, digits, "-" and ".") with an
// optional ":port".
bool viewer_host_ok(std::string_view host);

// The viewer command: the words of the browser setting, then the URL.
std::vector<std::string> viewer_command(const CameraSettings& camera);

// Launches the viewer and prints "close cam". Returns its process ID, or -1
// when nothing was launched; the caller reaps it with reap_child.
pid_t opencamsh(const CameraSettings& camera);
// Waits for a child started by this module.
void reap_child(pid_t child);

// Runs the refresh script, waits for it, then prints "recam".
void refresh_cam(const CameraSettings& camera);

// Worker 5: 10 s after start, launches the viewer and waits for it to end.
// `camera` points to the CameraSettings, which outlive the worker.
void* opensh(void* camera);
