#include "watchdog.h"

#include "clock.h"
#include "thread_annotations.h"

StopBurst stop_burst(std::uint8_t type) {
  return {{{type, 1, 0}, {type, 2, 0}, {type, 3, 0}, {type, 4, 0}, {type, 5, 15}}};
}

StopBurst watchdog_arm() {
  const std::uint8_t type = gtypeTemp;
  if (type == 3) pwm_count_reset();
  return stop_burst(type);
}

bool watchdog_fire(ControlPort& port, const StopBurst& burst) {
  FrameReports port_changes;
  bool tripped = false;
  {
    const MutexLock lock(gcommand_mutex);
    tripped = pwm_count_tick();
    // Every tick, tripped or not: a port that drains again after a stall,
    // or is back after a hang-up, gets the current state from here when no
    // new frame comes.
    port.tick(tripped ? std::span<const Payload>(burst) : std::span<const Payload>(), port_changes);
  }
  port_changes.print();
  return tripped;
}

std::chrono::steady_clock::time_point StopWatchdog::last_tick() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(last_tick_.load(std::memory_order_relaxed)));
}

void StopWatchdog::run() {
  for (;;) {
    const StopBurst burst = watchdog_arm();
    Delay_Ms(0, watchdog_period_ms);
    // Outside both locks: opening a device may take a moment.
    port_.reopen(steady_now());
    watchdog_fire(port_, burst);
    last_tick_.store(steady_now().time_since_epoch().count(), std::memory_order_relaxed);
  }
}

void* AppExit(void* watchdog) { static_cast<StopWatchdog*>(watchdog)->run(); }
