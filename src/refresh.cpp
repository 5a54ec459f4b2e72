#include "refresh.h"

#include "clock.h"
#include "output.h"
#include "script_run.h"
#include "session_link.h"
#include "thread_annotations.h"

#include <signal.h>
#include <condition_variable>

namespace {

Mutex refresh_mutex;
std::condition_variable_any request_made;
const CameraSettings* pending GUARDED_BY(refresh_mutex) = nullptr;
// The running script's process group (its own process ID); -1 when none.
pid_t running_group GUARDED_BY(refresh_mutex) = -1;

const CameraSettings& next_request() {
  const MutexLock lock(refresh_mutex);
  while (pending == nullptr) request_made.wait(refresh_mutex);
  const CameraSettings* camera = pending;
  pending = nullptr;
  return *camera;
}

void set_running_group(pid_t group) {
  const MutexLock lock(refresh_mutex);
  running_group = group;
}

// `said_unset`: the missing script was reported, at the first request.
void run_refresh(const CameraSettings& camera, bool& said_unset) {
  if (session_link_active()) {
    session_refresh(camera.refresh_timeout);
  } else if (camera.refresh_script.empty()) {
    if (!said_unset) report({"DUNECRAWL_REFRESH_SCRIPT is not set: a camera refresh runs nothing"});
    said_unset = true;
  } else {
    run_script(camera.refresh_script, camera.display, camera.refresh_timeout, set_running_group);
  }
  trace({"recam"});
}

}  // namespace

void refresh_request(const CameraSettings& camera) {
  const MutexLock lock(refresh_mutex);
  pending = &camera;
  request_made.notify_one();
}

void* refresh_worker(void* /*unused*/) {
  bool said_unset = false;
  for (;;) run_refresh(next_request(), said_unset);
}

void refresh_end() {
  const MutexLock lock(refresh_mutex);
  if (running_group > 0) signal_group(running_group, SIGTERM);
}
