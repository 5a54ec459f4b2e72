// The camera's settings and the viewer launch: worker 5 launches the viewer
// browser once, 10 s after start, or hands its URL to the session agent
// (session_link.h); the refresh worker (refresh.h) takes the same settings
// for the refresh script.
//
// Threads: the viewer launch is worker 5's (opensh); the URL and command
// helpers run in any thread (the session agent's too). Reads only the
// settings it is handed; shares no state but the session link's, through
// its own calls.
#pragma once

#include "viewer_url.h"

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

// The viewer's URL, for a host that viewer_host_ok takes.
std::string viewer_url(const CameraSettings& camera);
// The viewer command: the words of camera.browser, then the URL.
std::vector<std::string> viewer_command(const CameraSettings& camera);

class SessionLink;

// What worker 5 needs; main's, outliving the worker.
struct ViewerLaunch {
  CameraSettings camera;
  SessionLink* session = nullptr;  // set: the agent starts the viewer
};

// Launches the viewer, or hands its URL to the session agent, and prints
// "close cam". Returns its process ID, or -1 when nothing was launched; the
// caller reaps it (reap_child).
pid_t launch_viewer(const ViewerLaunch& launch);

// Worker 5: 10 s after start, launches the viewer and waits for it to end.
void run_viewer_launch(const ViewerLaunch& launch);
// The system's entry of worker 5: `launch` is main's ViewerLaunch.
void* opensh(void* launch);
