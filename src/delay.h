// The sleep helper that paces every periodic loop. Safe from any thread.
#pragma once

#include <cstdint>

// Sleeps once for `seconds` plus `milliseconds` (0 to 999). A sleep cut
// short by a signal is not resumed.
void Delay_Ms(std::int32_t seconds, std::int32_t milliseconds);

// Whole seconds on the monotonic clock, which no wall-clock step moves.
std::int64_t monotonic_seconds();
