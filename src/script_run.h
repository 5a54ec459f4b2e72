// One run of a script with a time limit, waited for: the camera refresh
// script, which the daemon's refresh worker (refresh.h) or the session
// agent (agent/session_agent.h) runs.
//
// The script leads a process group of its own. Past its time limit the
// group gets SIGTERM and one line says so; whatever is left of it after a
// short grace gets SIGKILL.
//
// Threads: run_script blocks the thread that calls it until the script has
// ended and is reaped. It shares no state; the caller learns the running
// group through `on_group`, called with the group when the script has
// started and with -1 before it is reaped (a group ID that the system may
// hand out again is then never signalled).
#pragma once

#include "child_process.h"

#include <chrono>
#include <functional>
#include <string>

// The script's time limit (DUNECRAWL_REFRESH_TIMEOUT), in seconds, for the
// daemon and the session agent alike: its default and its largest value.
inline constexpr int refresh_timeout_default_seconds = 30;
inline constexpr int refresh_timeout_max_seconds = 3600;

using GroupNotice = std::function<void(pid_t group)>;

void run_script(const std::string& script, const std::string& display, std::chrono::seconds limit,
                const GroupNotice& on_group);

// Signals a script's whole group; a group that is gone already is no
// failure.
void signal_group(pid_t group, int signal);
