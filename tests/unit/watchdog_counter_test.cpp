// The command watchdog: its tick counter, the trip and the period of its
// stop bursts stepped on a virtual clock, and the resets by the handlers.
#include "command_intake.h"
#include "device_reset.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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

  // Each wait on the ticker is bounded: a counter that never reaches its
  // trip fails the test instead of holding it.
  const auto spin_until = [](const auto& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= limit) return false;
      std::this_thread::yield();
    }
    return true;
  };
  int lost = 0;
  int resets = 0;
  for (; resets < max_resets && std::chrono::steady_clock::now() < give_up; ++resets) {
    if (!spin_until([] { return gPwmCount >= watchdog_trip_ticks; })) {
      ADD_FAILURE() << "the ticker did not bring the counter to its trip in 10 s";
      break;
    }
    const std::int64_t before = ticks_done;
    pwm_count_reset();
    if (!spin_until([&] { return ticks_done >= before + 2; })) {
      ADD_FAILURE() << "the ticker stopped";
      break;
    }
    const std::int32_t count = gPwmCount;
    const std::int64_t after = ticks_done;
    if (count > after - before + 1) ++lost;
  }
  stop = true;
  ticker.join();
  EXPECT_EQ(lost, 0) << "of " << resets << " resets, overwritten by the count-up";
}

constexpr const char* type3_command =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":3,"val":100},"pin_setctrl":null}})";
constexpr const char* pwm_without_mode =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"val":100},"pin_setctrl":null}})";

// A command document that arrives `at_ms` after the watchdog's last reset.
struct TimedCommand {
  int at_ms;
  const char* document;
};

// Steps the watchdog as its thread does, with the sleep between the two
// halves of a tick replaced by a step of a virtual clock.
class WatchdogTest : public ControlPortTest {
 protected:
  // Runs the ticks that end by `until_ms`, taking each command (in time
  // order) once the clock has reached it, between two ticks; the times at
  // which a burst went out.
  std::vector<int> run_until(int until_ms, const std::vector<TimedCommand>& commands = {}) {
    std::vector<int> bursts;
    auto next = commands.begin();
    while (now_ms_ + watchdog_period_ms <= until_ms) {
      for (; next != commands.end() && next->at_ms <= now_ms_; ++next) take_quietly(next->document);
      const StopBurst burst = watchdog_arm();
      now_ms_ += watchdog_period_ms;
      if (watchdog_fire(*control, burst)) bursts.push_back(now_ms_);
    }
    return bursts;
  }
  int now_ms() const { return now_ms_; }
  // The port in `layout`, as a motion command of that layout leaves it,
  // with that command's frame gone out; the watchdog's count as it was.
  void prime_layout(FrameLayout layout) {
    if (layout == FrameLayout::none) return;
    port.take();
    EXPECT_TRUE(control->record_drive(FrameValue{layout, {1, 9, 9}}).empty());
    end_loop_turn();
    EXPECT_EQ(port.take().size(), 5u);
  }

  void take_quietly(const char* document) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    intake->take(document, past_grace_seconds, false);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
  }

 private:
  int now_ms_ = 0;
};

std::vector<int> every_100_ms(int from_ms, int to_ms) {
  std::vector<int> times;
  for (int t = from_ms; t <= to_ms; t += 100) times.push_back(t);
  return times;
}

TEST_F(WatchdogTest, TheFirstBurstIs2100MsAfterTheResetThenOneEvery100Ms) {
  struct Case {
    const char* name;
    FrameLayout layout;
    Bytes burst;
  };
  const std::vector<Case> cases = {
      {"PWM layout, type 1", FrameLayout::pwm, {0xAA, 0x01, 0x01, 0x00, 0xFE, 0xAA, 0x01, 0x02, 0x00,
                                                0xFE, 0xAA, 0x01, 0x03, 0x00, 0xFE, 0xAA, 0x01, 0x04,
                                                0x00, 0xFE, 0xAA, 0x01, 0x05, 0x0F, 0xFE}},
      {"pin layout", FrameLayout::pin, {0xAA, 0xEE, 0x01, 0x00, 0xFE, 0xAA, 0xEE, 0x02, 0x00, 0xFE, 0xAA, 0xEE, 0x03,
                                        0x00, 0xFE, 0xAA, 0xEE, 0x04, 0x00, 0xFE, 0xAA, 0xEE, 0x05, 0x0F, 0xFE}},
      {"no motion command yet: it trips, but no frame goes out", FrameLayout::none, {}},
  };
  for (const Case& c : cases) {
    next_case();
    prime_layout(c.layout);
    gtypeTemp = 1;
    const int from = now_ms();
    std::vector<int> bursts = run_until(from + 2000);
    EXPECT_EQ(bursts, std::vector<int>{}) << c.name << ": quiet for the first 20 ticks";
    EXPECT_EQ(port.take(), Bytes{}) << c.name;
    bursts = run_until(from + 3000);
    EXPECT_EQ(bursts, every_100_ms(from + 2100, from + 3000)) << c.name;
    Bytes ten_bursts;
    for (int i = 0; i < 10; ++i) ten_bursts.insert(ten_bursts.end(), c.burst.begin(), c.burst.end());
    EXPECT_EQ(port.take(), ten_bursts) << c.name;
  }
}

TEST_F(WatchdogTest, OnlyCodes034ResetItAndADroppedCommandDoesNot) {
  struct Case {
    const char* name;
    std::vector<TimedCommand> commands;
    int first_burst_ms;
  };
  const std::vector<Case> cases = {
      {"code 3 at 1.5 s", {{1500, pwm_command}}, 3600},
      {"code 4 at 1.5 s", {{1500, pin_command}}, 3600},
      {"code 0 at 1.5 s", {{1500, disconnect_command}}, 3600},
      {"code 2 at 1.5 s", {{1500, refresh_command}}, 2100},
      {"unknown code 7 at 1.5 s", {{1500, unknown_command}}, 2100},
      {"code 3 without \"mode\" at 1.5 s", {{1500, pwm_without_mode}}, 2100},
      {"code 3 at 0.5 s, code 2 at 1.5 s", {{500, pwm_command}, {1500, refresh_command}}, 2600},
  };
  for (const Case& c : cases) {
    next_case();
    prime_layout(FrameLayout::pwm);
    gtypeTemp = 1;
    std::vector<TimedCommand> commands = c.commands;
    for (TimedCommand& command : commands) command.at_ms += now_ms();
    const int from = now_ms();
    const std::vector<int> bursts = run_until(from + 4000, commands);
    ASSERT_FALSE(bursts.empty()) << c.name;
    EXPECT_EQ(bursts.front() - from, c.first_burst_ms) << c.name;
  }
}

TEST_F(WatchdogTest, NeverTripsUnderType3AndCountsAfreshOnceTheTypeChanges) {
  take_quietly(type3_command);
  EXPECT_EQ(run_until(now_ms() + 10000), std::vector<int>{}) << "ten seconds under type 3";
  const int changed = now_ms();
  const std::vector<int> bursts = run_until(changed + 2200, {{changed, pwm_command}});
  ASSERT_FALSE(bursts.empty());
  EXPECT_EQ(bursts.front(), changed + 2100);
}

}  // namespace
