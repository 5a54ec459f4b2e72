// Liveness towards the service manager's watchdog: when to send WATCHDOG=1.
// The network loop asks at every turn; the answer is yes at half of the
// manager's period, and only while the stop watchdog (worker 2) has ticked
// within the last second. So the manager restarts the daemon when either
// the network loop or the stop watchdog hangs, not only the first.
//
// Threads: a ServiceLiveness belongs to the network loop (main thread). It
// reads no clock: the times come in as arguments, so a test can step them.
#pragma once

#include <chrono>

class ServiceLiveness {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A stop watchdog that ticks every 100 ms is stuck when it has not ticked
  // for ten of its periods.
  static constexpr std::chrono::milliseconds fresh_tick{1000};
  // How soon to ask again while the stop watchdog is stale.
  static constexpr std::chrono::milliseconds recheck{100};

  // `manager_period`: the manager's watchdog period (WATCHDOG_USEC); zero
  // when it keeps none, and then nothing is ever due.
  explicit ServiceLiveness(std::chrono::microseconds manager_period = {}) : interval_(manager_period / 2) {}

  // True when WATCHDOG=1 is to go out at `now`, given the stop watchdog's
  // last tick; a true answer counts as sent.
  bool due(TimePoint now, TimePoint last_tick);
  // How long the loop may wait before asking again; `most` when nothing is
  // due sooner.
  std::chrono::milliseconds wait(TimePoint now, std::chrono::milliseconds most) const;

 private:
  std::chrono::microseconds interval_;
  TimePoint next_{};  // the clock's epoch: the first question is answered at once
};
