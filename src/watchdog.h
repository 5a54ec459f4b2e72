// The command watchdog: about 2.1 s after the last motion command (the 21st
// tick of 100 ms), stop frames for channels 1 to 5 every 100 ms until the
// next one. Under PWM type 3 it never trips.
//
// A tick is split around its sleep, so that a test can step the ticks
// without sleeping: watchdog_arm before it, watchdog_fire after it. Only
// the thread (StopWatchdog::run) sleeps.
//
// Threads: AppExit is worker 2's entry, the system's name for
// StopWatchdog::run, and never returns; main hands it its StopWatchdog.
// Reads gtypeTemp (atomic) before the sleep and resets gPwmCount under
// type 3; reopens a missing or lost control port holding no lock; counts
// gPwmCount up and hands the tick (with the stop burst once tripped) to the
// ControlPort holding gcommand_mutex, which keeps the burst as the stopped
// channels' current state (control_port.h); prints the port's reports only
// after releasing it. Its StopWatchdog owns the time of each finished tick
// (atomic), which the network loop reads through last_tick.
#pragma once

#include "control_port.h"
#include "device_state.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

inline constexpr std::int32_t watchdog_period_ms = 100;

// The stop payloads of one tick: channels 1 to 4 at 0, channel 5 at 15,
// all with the PWM type they were built with.
using StopBurst = std::array<Payload, 5>;
StopBurst stop_burst(std::uint8_t type);

// Before the tick's sleep: the stop payloads from the type as it is now;
// under type 3 the counter is held at 0.
StopBurst watchdog_arm();
// After the sleep: counts the tick and hands it to the port, with the burst
// once tripped. True when the burst went to the port.
bool watchdog_fire(ControlPort& port, const StopBurst& burst);

// Worker 2's loop, which main builds on its ControlPort and keeps for the
// process's life.
class StopWatchdog {
 public:
  explicit StopWatchdog(ControlPort& port) : port_(port) {}
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

  // A tick every watchdog_period_ms on the port. Never returns.
  [[noreturn]] void run();
  // When the loop last finished a tick, on the monotonic clock; the clock's
  // epoch before its first. Any thread.
  std::chrono::steady_clock::time_point last_tick() const;

 private:
  ControlPort& port_;
  // Proof of life for the service manager's watchdog (service_liveness.h).
  std::atomic<std::chrono::steady_clock::rep> last_tick_{0};
};

// Worker 2's entry: `watchdog` is main's StopWatchdog.
void* AppExit(void* watchdog);
