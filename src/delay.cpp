/*
 * Thin, stateless wrappers over nanosleep and the monotonic clock.
 */
#include "delay.h"

#include <ctime>

void Delay_Ms(std::int32_t seconds, std::int32_t milliseconds) {
  timespec request{};
  request.tv_sec = seconds;
  // 999 gives 999000000 ns; 1000 would make nanosleep fail at once, without sleeping.
  request.tv_nsec = static_cast<long>(milliseconds) * 1000000L;
  nanosleep(&request, nullptr);
}

std::int64_t monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}
