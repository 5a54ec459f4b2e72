// The rig's one clock: std::chrono::steady_clock, which is CLOCK_MONOTONIC
// here, the clock the daemon's own timers and grace window run on, so times
// taken by the rig and by the daemon can be compared.
#pragma once

#include <chrono>

namespace testkit {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_between(Clock::time_point from, Clock::time_point to);
// Seconds on CLOCK_MONOTONIC, as other programs on the machine read it.
double monotonic_seconds(Clock::time_point time);

}  // namespace testkit
