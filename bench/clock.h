// Time for the benchmark: one monotonic clock in nanoseconds, shared by
// every thread of the bench, and the pacing helpers built on it.
//
// Thread safety: all functions are safe from any thread.
#pragma once

#include <cstdint>

using Nanos = std::int64_t;

inline constexpr Nanos ns_per_us = 1'000;
inline constexpr Nanos ns_per_ms = 1'000'000;
inline constexpr Nanos ns_per_s = 1'000'000'000;

// CLOCK_MONOTONIC: the daemon's own timers run on it too, and no wall-clock
// step can move a measurement.
Nanos now_ns();

// Sleeps until `deadline` on the monotonic clock.
void sleep_until(Nanos deadline);
void sleep_for(Nanos duration);

// Returns at `deadline` as closely as the machine allows: sleeps until shortly
// before it, then spins. Used to pace publishes; a plain sleep would add the
// timer's wake-up jitter to every scheduled send.
void pace_until(Nanos deadline);

// Lets the calling thread's timers fire without the default 50 µs slack.
void tighten_timer_slack();
