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
// Threads: main builds the RefreshWorker before the workers start. request
// runs in the network thread (the command intake) and never waits on the
// script; run is worker 6's (refresh_worker) and never returns; end runs in
// the signal thread at exit. They share the pending request and the running
// script's process group, guarded by the worker's mutex.
#pragma once

#include "camera.h"
#include "thread_annotations.h"

#include <sys/types.h>

#include <condition_variable>

class SessionLink;

class RefreshWorker {
 public:
  // `session`: main's session link, which then runs the script in the
  // agent, or nullptr, and the worker runs it itself. It outlives the
  // worker.
  RefreshWorker(CameraSettings camera, SessionLink* session);
  RefreshWorker(const RefreshWorker&) = delete;
  RefreshWorker& operator=(const RefreshWorker&) = delete;

  // Asks for a run of the refresh script (code 2).
  void request() EXCLUDES(mutex_);

  // Runs the script for each request, one run at a time. Never returns.
  [[noreturn]] void run() EXCLUDES(mutex_);

  // Sends SIGTERM to a running script's process group, without waiting:
  // the daemon is about to exit and leaves nothing of its own behind.
  void end() EXCLUDES(mutex_);

 private:
  void wait_for_request() EXCLUDES(mutex_);
  void set_running_group(pid_t group) EXCLUDES(mutex_);
  void run_once();

  const CameraSettings camera_;
  SessionLink* const session_;
  bool said_unset_ = false;  // the missing script was reported; run's alone

  Mutex mutex_;
  std::condition_variable_any request_made_;
  bool pending_ GUARDED_BY(mutex_) = false;
  // The running script's process group (its own process ID); -1 when none.
  pid_t running_group_ GUARDED_BY(mutex_) = -1;
};

// Worker 6's entry: `worker` is main's RefreshWorker. Never returns.
void* refresh_worker(void* worker);
