// The command handlers: code 0 (operator disconnect), code 3 (PWM) and
// code 4 (pin), which change the command state, reset the watchdog and hand
// their frames to the control port: a motion frame goes out at the end of
// the network loop's turn unless a newer one for its channel replaced it
// (control_port.h), code 0's four stops at once.
//
// Threads: main thread only, inside the network loop (called by the command
// intake). Each handler holds gcommand_mutex from its first change of the
// command state to its last frame; it writes gtypeTemp, gmodeTemp,
// gvalTemp, gpinTemp, gvalt and gframe_layout and resets gPwmCount under
// it, and prints its trace lines only after releasing it. Codes 3 and 4
// note their frame layout in the stop state (stop_state.h) before taking
// the lock, so that a new layout is on file before its first frame.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

// Value byte of a PWM command: val scaled by 3/4 in 32-bit arithmetic,
// except under type 3.
std::uint8_t pwm_value_byte(int val, std::uint8_t type);
std::uint8_t low_byte(int value);

void message_0();
void message_3(const cJSON* body, const cJSON* pwm_ctrl);
void message_4(const cJSON* body, const cJSON* pin_setctrl);
