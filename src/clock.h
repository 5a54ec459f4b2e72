// The time seam: the one place that reads the clocks and sleeps. The
// periodic loops sleep through Delay_Ms; the watchdog's tick and the grace
// window's check do not read time themselves but are handed it, so a test
// can step them without sleeping.
//
// Threads: any. Shares no state.
#pragma once

#include <chrono>
#include <cstdint>

// Sleeps once for `seconds` plus `milliseconds` (0 to 999). A sleep cut
// short by a signal is not resumed.
void Delay_Ms(std::int32_t seconds, std::int32_t milliseconds);

// Whole seconds on the monotonic clock, which no wall-clock step moves.
std::int64_t monotonic_seconds();

// Now on the monotonic clock, for deadlines shorter than a second.
std::chrono::steady_clock::time_point steady_now();
