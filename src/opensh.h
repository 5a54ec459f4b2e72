// Camera helpers: the viewer browser, launched once by worker 5, and the
// camera refresh script, run by the command intake (main thread) for code 2.
//
// Both are started directly with an argument vector, never through a shell,
// with "DISPLAY" set in their environment. Reads only `settings`.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// True for a plain host name (letters, digits, "-" and ".") with an
// optional ":port".
bool viewer_host_ok(std::string_view host);

// The viewer command: the words of the browser setting, then the URL.
std::vector<std::string> viewer_command();

// Launches the viewer and prints "close cam". Returns its process ID, or -1
// when nothing was launched; the caller reaps it with reap_child.
pid_t opencamsh();
// Waits for a child started by this module.
void reap_child(pid_t child);

// Runs the refresh script, waits for it, then prints "recam".
void refresh_cam();
