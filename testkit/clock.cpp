/*
 * Converts clock times to seconds as doubles; seconds_between is negative when `to` precedes
 * `from`.
 */
#include "testkit/clock.h"

namespace testkit {

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double monotonic_seconds(Clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace testkit
