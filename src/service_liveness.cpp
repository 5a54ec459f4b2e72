#include "service_liveness.h"

#include <algorithm>

bool ServiceLiveness::due(TimePoint now, TimePoint last_tick) {
  if (interval_.count() == 0 || now < next_) return false;
  if (now - last_tick > fresh_tick) {
    // Nothing goes out: the manager's timer runs down unless the stop
    // watchdog comes back in time.
    next_ = now + recheck;
    return false;
  }
  next_ = now + interval_;
  return true;
}

std::chrono::milliseconds ServiceLiveness::wait(TimePoint now, std::chrono::milliseconds most) const {
  if (interval_.count() == 0) return most;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_ - now);
  return std::clamp(left, std::chrono::milliseconds(0), most);
}
