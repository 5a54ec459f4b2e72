#include "clock.h"

#include <ctime>

void Delay_Ms(std::int32_t seconds, std::int32_t milliseconds) {
  timespec request{};
  request.tv_sec = seconds;
  request.tv_nsec = static_cast<long>(milliseconds) * 1000000L;
  // A sleep cut short (EINTR) is not resumed; the only other failure, a bad
  // argument, cannot come from the constant periods of the callers.
  nanosleep(&request, nullptr);
}

std::int64_t monotonic_seconds() {
  timespec now{};
  // CLOCK_MONOTONIC always exists on Linux, so the call cannot fail.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }
