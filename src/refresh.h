// The camera refresh: worker 6 runs the refresh script for each code 2,
// one run at a time, off the network thread, so that commands, the status
// documents and the broker's keep-alive go on while it runs.
//
// A request that comes while the script runs is remembered, and any number
// of them come to one more run after it: every code 2 is followed by a
// refresh that started after it, which is what the operator asked for (the
// camera as it is now), without a queue of runs behind a slow script.
//
// The script runs under a time limit (script_run.h), here or, when a
// session user is configured, in the session agent (session_link.h).
// "recam" follows every run, however it ended.
//
// Threads: refresh_request runs in the network thread (the command intake)
// and never waits on the script; refresh_worker is worker 6's entry and
// never returns; refresh_end runs in the signal thread at exit. They share
// the pending request and the running script's process group, guarded by
// the refresh mutex.
#pragma once

#include "camera.h"

// Asks for a run of camera's refresh script; `camera` outlives the worker.
void refresh_request(const CameraSettings& camera);

// Worker 6. Never returns.
void* refresh_worker(void* unused);

// Sends SIGTERM to a running script's process group, without waiting: the
// daemon is about to exit and leaves nothing of its own behind.
void refresh_end();
