#include "watchdog.h"

#include "clock.h"
#include "thread_annotations.h"

#include <atomic>

namespace {

// Proof of life for the service manager's watchdog (service_liveness.h).
std::atomic<std::chrono::steady_clock::rep> last_tick{0};

}  // namespace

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

std::chrono::steady_clock::time_point watchdog_last_tick() {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(last_tick.load(std::memory_order_relaxed)));
}

void stop_watchdog_run(ControlPort& port) {
  for (;;) {
    const StopBurst burst = watchdog_arm();
    Delay_Ms(0, watchdog_period_ms);
    // Outside both locks: opening a device may take a moment.
    port.reopen(steady_now());
    watchdog_fire(port, burst);
    last_tick.store(steady_now().time_since_epoch().count(), std::memory_order_relaxed);
  }
}

void* AppExit(void* port) { stop_watchdog_run(*static_cast<ControlPort*>(port)); }
