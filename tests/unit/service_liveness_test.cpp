// When the network loop tells the service manager that the daemon lives:
// at half the manager's period, and only while the stop watchdog ticks.
#include "service_liveness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TimePoint = ServiceLiveness::TimePoint;

// A moment well after the clock's epoch, as on a running machine.
const TimePoint start = TimePoint() + 1000s;

struct Step {
  std::chrono::milliseconds now;        // since start
  std::chrono::milliseconds last_tick;  // of the stop watchdog, since start
  bool due;
};

struct LivenessCase {
  const char* name;
  std::chrono::microseconds period;
  std::vector<Step> steps;
};

TEST(ServiceLiveness, FeedsTheManagerAtHalfItsPeriodOnlyWhileTheStopWatchdogTicks) {
  const std::vector<LivenessCase> cases = {
      {"at once, then every half period",
       4s,
       {{0ms, 0ms, true},
        {1999ms, 1900ms, false},
        {2000ms, 1900ms, true},
        {3000ms, 2900ms, false},
        {4000ms, 3900ms, true}}},
      {"not before the stop watchdog's first tick", 4s, {{0ms, -1000000ms, false}, {100ms, 50ms, true}}},
      {"a tick exactly 1 s old is fresh, one older is not",
       4s,
       {{0ms, -1000ms, true}, {2000ms, 999ms, false}, {2100ms, 1100ms, true}}},
      {"a stop watchdog that stops ticking stops the feeding",
       4s,
       {{0ms, 0ms, true},
        {2000ms, 1900ms, true},
        {4000ms, 2900ms, false},
        {5000ms, 2900ms, false},
        {6000ms, 2900ms, false}}},
      {"back at the next check once it ticks again, not a whole half period later",
       4s,
       {{0ms, 0ms, true},
        {2000ms, 500ms, false},
        {2100ms, 2050ms, true},
        {3000ms, 2950ms, false},
        {4100ms, 4050ms, true}}},
      {"no manager's watchdog: never", 0us, {{0ms, 0ms, false}, {60000ms, 59950ms, false}}},
  };
  for (const LivenessCase& c : cases) {
    ServiceLiveness liveness(c.period);
    for (const Step& step : c.steps)
      EXPECT_EQ(liveness.due(start + step.now, start + step.last_tick), step.due)
          << c.name << " at " << step.now.count();
  }
}

TEST(ServiceLiveness, TheLoopWaitsNoLongerThanUntilTheNextFeed) {
  ServiceLiveness liveness(3s);
  EXPECT_EQ(liveness.wait(start, 1000ms), 0ms) << "due at once";
  ASSERT_TRUE(liveness.due(start, start));
  EXPECT_EQ(liveness.wait(start, 1000ms), 1000ms);
  EXPECT_EQ(liveness.wait(start + 1000ms, 1000ms), 500ms);
  EXPECT_EQ(liveness.wait(start + 1499500us, 1000ms), 1ms) << "rounded up, so the loop does not spin";
  EXPECT_EQ(liveness.wait(start + 2000ms, 1000ms), 0ms) << "overdue";
  // A stale stop watchdog is asked about again shortly.
  ASSERT_FALSE(liveness.due(start + 2000ms, start));
  EXPECT_EQ(liveness.wait(start + 2000ms, 1000ms), ServiceLiveness::recheck);

  EXPECT_EQ(ServiceLiveness().wait(start, 700ms), 700ms) << "no manager's watchdog";
}

}  // namespace
