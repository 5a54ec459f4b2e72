// The back-off of a port that is reopened: an open alone is no success, a
// port that proved itself is tried again at once.
#include "serial_port.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Life {
  const char* name;
  milliseconds up_for;  // from the open to the look that found it still there
  bool looked;          // whether a look found it up before the loss
  bool data_came;
  milliseconds wait;  // from the loss to the next attempt
};

class PortLife : public ::testing::TestWithParam<Life> {};

TEST_P(PortLife, DecidesTheWaitAfterTheLoss) {
  const Life& life = GetParam();
  PortBackoff backoff;
  const auto start = Clock::time_point{} + std::chrono::hours(1);
  // Two failed opens first: the next step would be 4 s.
  backoff.failed(start);
  backoff.failed(start);
  backoff.opened(start);
  const auto lost_at = start + life.up_for;
  if (life.looked) backoff.still_up(lost_at, life.data_came);
  backoff.lost(lost_at);
  const milliseconds wait =
      backoff.due(lost_at) ? milliseconds(0) : std::chrono::duration_cast<milliseconds>(backoff.next_try() - lost_at);
  EXPECT_EQ(wait, life.wait);
}

INSTANTIATE_TEST_SUITE_P(
    PortBackoff, PortLife,
    ::testing::Values(Life{"EndOfFileAtOnce", milliseconds(0), false, false, milliseconds(4000)},
                      Life{"DataThenEndOfFile", milliseconds(0), false, true, milliseconds(4000)},
                      Life{"UpWithoutDataForAWhile", milliseconds(9999), true, false, milliseconds(4000)},
                      Life{"UpWithoutDataForTenSeconds", milliseconds(10000), true, false, milliseconds(0)},
                      Life{"DataAndStillUp", milliseconds(0), true, true, milliseconds(0)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
