// The stop state file's text: what is written for each layout, and that
// only that very text is read back.
#include "stop_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct StateText {
  const char* text;
  std::optional<StopState> state;  // nullopt: the text is refused
};

TEST(StopStateFile, ReadsBackExactlyWhatItWrites) {
  const std::vector<StateText> cases = {
      {"pwm 1\n", StopState{FrameLayout::pwm, 1}},
      {"pwm 0\n", StopState{FrameLayout::pwm, 0}},
      {"pwm 255\n", StopState{FrameLayout::pwm, 255}},
      {"pin 0\n", StopState{FrameLayout::pin, 0}},
      {"", std::nullopt},
      {"pwm 256\n", std::nullopt},
      {"pwm 1", std::nullopt},
      {"pwm 1\n\n", std::nullopt},
      {"pwm 01\n", std::nullopt},
      {"pwm -1\n", std::nullopt},
      {"pwm  1\n", std::nullopt},
      {"pwm \n", std::nullopt},
      {"pin 3\n", std::nullopt},
      {"none 0\n", std::nullopt},
      {"PWM 1\n", std::nullopt},
  };
  for (const StateText& c : cases) {
    EXPECT_EQ(stop_state_parse(c.text), c.state) << '"' << c.text << '"';
    if (c.state) {
      EXPECT_EQ(stop_state_text(*c.state), c.text);
    }
  }
}

}  // namespace
