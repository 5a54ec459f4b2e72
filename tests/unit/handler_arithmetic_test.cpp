// The byte arithmetic of the PWM and pin handlers. The suite also runs under
// UndefinedBehaviorSanitizer, which turns a signed overflow into a failure.
#include "command_handlers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace {

struct ValueCase {
  int val;
  int type;  // as sent; the handler keeps its low byte
  std::uint8_t expected;
};

TEST(PwmValueByte, IsThreeQuartersOfTheValueExceptUnderType3) {
  const std::vector<ValueCase> cases = {
      {100, 1, 75},
      {100, 3, 100},    // type 3: not scaled
      {-100, 1, 181},   // -300 / 4 = -75
      {400, 1, 44},     // 300 does not fit a byte
      {100, 259, 100},  // type byte 3: not scaled
      {100, 2, 75},     // only type 3 is exempt: the types beside it are scaled
      {100, 4, 75},
      {100, 255, 75},
      {100, 256, 75},        // type byte 0
      {100, 515, 100},       // type byte 3 again
      {3, 1, 2},             // 9 / 4
      {-1, 1, 0},            // -3 / 4 rounds toward zero
      {-5, 1, 253},          // -15 / 4 = -3
      {715827882, 1, 255},   // val * 3 = INT_MAX - 1, no wrap yet
      {715827883, 1, 1},     // val * 3 wraps to INT_MIN + 1
      {1000000000, 1, 128},  // val * 3 wraps to -1294967296
      {INT_MAX, 1, 255},
      {INT_MIN, 1, 0},
      {INT_MAX, 3, 255},
      {INT_MIN, 3, 0},
      {-1, 3, 255},
  };
  for (const ValueCase& c : cases) {
    EXPECT_EQ(pwm_value_byte(c.val, low_byte(c.type)), c.expected) << "val " << c.val << ", type " << c.type;
  }
}

TEST(LowByte, KeepsTheLowEightBitsOfAnyInteger) {
  const std::vector<std::pair<int, std::uint8_t>> cases = {
      {0, 0}, {7, 7}, {255, 255}, {256, 0}, {259, 3}, {-1, 255}, {-256, 0}, {INT_MAX, 255}, {INT_MIN, 0},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(low_byte(value), expected) << value;
}

}  // namespace
