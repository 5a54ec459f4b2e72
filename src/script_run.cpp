#include "script_run.h"

#include "clock.h"
#include "output.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace {

// How long a script has to end after SIGTERM before its group is killed.
constexpr std::chrono::seconds stop_grace{2};
// How often a running script is looked at: the limit is in whole seconds.
constexpr std::int32_t poll_ms = 20;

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

}  // namespace

void signal_group(pid_t group, int signal) {
  if (kill(-group, signal) != 0 && errno != ESRCH) report_error("signal refresh script", errno);
}

void run_script(const std::string& script, const std::string& display, std::chrono::seconds limit,
                const GroupNotice& on_group) {
  const pid_t child = start_child({script}, display, ChildGroup::own);
  if (child < 0) return;
  on_group(child);
  wait_or_stop(child, limit);
  on_group(-1);
  reap_child(child);
}
