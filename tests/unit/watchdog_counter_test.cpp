// The watchdog's tick counter and its interplay with the handlers' resets.
#include "device_reset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

class WatchdogCounterTest : public DeviceStateTest {};

TEST_F(WatchdogCounterTest, TripsOnThe21stTickAndHoldsUntilReset) {
  for (std::int32_t tick = 1; tick <= 20; ++tick) {
    EXPECT_FALSE(pwm_count_tick()) << "tick " << tick;
    EXPECT_EQ(gPwmCount, tick);
  }
  EXPECT_TRUE(pwm_count_tick()) << "tick 21";
  EXPECT_EQ(gPwmCount, watchdog_trip_ticks);
  for (int tick = 22; tick <= 30; ++tick) {
    EXPECT_TRUE(pwm_count_tick()) << "tick " << tick;
    EXPECT_EQ(gPwmCount, watchdog_trip_ticks);
  }

  pwm_count_reset();
  EXPECT_EQ(gPwmCount, 0);
  EXPECT_FALSE(pwm_count_tick()) << "counting again after the reset";
  EXPECT_EQ(gPwmCount, 1);
}

// The ticker holds the counter at its trip value, so a count-up that read
// the counter before a reset and stores after it puts back 21 at once. Once
// two more ticks have finished, any such store has landed; the counter may
// then only have grown by the ticks that ran since the reset, plus the one
// that may be between its update and its report.
TEST_F(WatchdogCounterTest, AResetIsNeverLostToTheConcurrentCountUp) {
  // The race is narrow: many resets, but no more than a second of them on a
  // slow (sanitised or single-core) machine.
  constexpr int max_resets = 200000;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> ticks_done{0};
  std::thread ticker([&] {
    while (!stop) {
      pwm_count_tick();
      ++ticks_done;
    }
  });

  int lost = 0;
  int resets = 0;
  for (; resets < max_resets && std::chrono::steady_clock::now() < give_up; ++resets) {
    while (gPwmCount < watchdog_trip_ticks) std::this_thread::yield();
    const std::int64_t before = ticks_done;
    pwm_count_reset();
    while (ticks_done < before + 2) std::this_thread::yield();
    const std::int32_t count = gPwmCount;
    const std::int64_t after = ticks_done;
    if (count > after - before + 1) ++lost;
  }
  stop = true;
  ticker.join();
  EXPECT_EQ(lost, 0) << "of " << resets << " resets, overwritten by the count-up";
}

}  // namespace
