#include "clock.h"

#include <sys/prctl.h>

#include <cerrno>
#include <ctime>

namespace {

timespec to_timespec(Nanos t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t / ns_per_s);
  ts.tv_nsec = static_cast<long>(t % ns_per_s);
  return ts;
}

// Spinning costs a core of the bench, not of the daemon; it is kept to the
// last stretch before a deadline.
constexpr Nanos spin_window = 100 * ns_per_us;

}  // namespace

Nanos now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Nanos>(ts.tv_sec) * ns_per_s + ts.tv_nsec;
}

void sleep_until(Nanos deadline) {
  const timespec ts = to_timespec(deadline);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void sleep_for(Nanos duration) { sleep_until(now_ns() + duration); }

void pace_until(Nanos deadline) {
  if (deadline - now_ns() > spin_window) sleep_until(deadline - spin_window);
  while (now_ns() < deadline) {
  }
}

void tighten_timer_slack() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }
