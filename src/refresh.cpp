#include "refresh.h"

#include "clock.h"
#include "output.h"
#include "thread_annotations.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>

namespace {

// How long a script has to end after SIGTERM before its group is killed.
constexpr std::chrono::seconds stop_grace{2};
// How often a running script is looked at: the limit is in whole seconds.
constexpr std::int32_t poll_ms = 20;

Mutex refresh_mutex;
std::condition_variable_any request_made;
const CameraSettings* pending GUARDED_BY(refresh_mutex) = nullptr;
// The running script's process group (its own process ID); -1 when none.
// Cleared before the script is reaped, so that a group ID that the system
// may hand out again is never signalled.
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

// Signals the script's whole group; a group that is gone already is no
// failure.
void signal_group(pid_t group, int signal) {
  if (kill(-group, signal) != 0 && errno != ESRCH) report_error("signal refresh script", errno);
}

// True once the child has ended within `limit`. It stays unreaped, a
// zombie that keeps its process group ID taken until reap_child.
bool ended_within(pid_t child, std::chrono::milliseconds limit) {
  const auto deadline = steady_now() + limit;
  for (;;) {
    siginfo_t info{};
    const int result = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
    if (result == 0 && info.si_pid == child) return true;
    if (result != 0 && errno != EINTR) {
      // Only a child that is not ours fails here: nothing left to wait for.
      report_error("wait for refresh script", errno);
      return true;
    }
    if (steady_now() >= deadline) return false;
    Delay_Ms(0, poll_ms);
  }
}

// Waits for the script up to its limit, then ends its group.
void wait_or_stop(pid_t script, std::chrono::seconds limit) {
  if (ended_within(script, limit)) return;
  signal_group(script, SIGTERM);
  report({"refresh script timed out after ", Decimal(limit.count()), " s: stopped"});
  ended_within(script, stop_grace);
  // Whatever the script left in its group, and the script itself if it
  // ignored SIGTERM; the unreaped script still holds the group's ID.
  signal_group(script, SIGKILL);
}

void run_refresh(const CameraSettings& camera) {
  const pid_t script = start_child({camera.refresh_script}, camera.display, ChildGroup::own);
  if (script >= 0) {
    set_running_group(script);
    wait_or_stop(script, camera.refresh_timeout);
    set_running_group(-1);
    reap_child(script);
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
  for (;;) run_refresh(next_request());
}

void refresh_end() {
  const MutexLock lock(refresh_mutex);
  if (running_group > 0) signal_group(running_group, SIGTERM);
}
