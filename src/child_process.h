// The start of a child process: the viewer browser (camera.h, and the
// session agent's), and the refresh script (script_run.h).
//
// Children are started directly with an argument vector, never through a
// shell, with "DISPLAY" set in their environment, every signal at its
// default action and none blocked: the daemon blocks its stop signals for
// the signal thread, and libmosquitto ignores SIGPIPE, and a child would
// inherit both. They get the standard streams and no other descriptor.
//
// Threads: any; reads the process environment, shares no state.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

enum class ChildGroup : bool {
  daemon,  // stays in the daemon's process group
  own,     // leads a process group of its own, which can be ended whole
};
// Starts argv[0], searched on PATH, with argv; its process ID, or -1 when
// it could not be started (reported).
pid_t start_child(std::vector<std::string> argv, const std::string& display, ChildGroup group);

// Waits for a child started by start_child; nothing for -1.
void reap_child(pid_t child);
