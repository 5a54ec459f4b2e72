// The command handlers: code 0 (operator disconnect), code 3 (PWM) and
// code 4 (pin), which change the command state, reset the watchdog and hand
// their frame values to the control port: a motion frame goes out at the
// end of the network loop's turn unless a newer one for its channel
// replaced it (control_port.h), code 0's four stops at once.
//
// Each handler takes the parts of the parsed command it reads and the
// objects it drives (CommandTargets), which the command intake holds; it
// keeps no state of its own. message_0, message_3 and message_4 are the
// system's names for them.
//
// Threads: main thread only, inside the network loop (called by the command
// intake). Each handler holds gcommand_mutex from its first change of the
// command state to its last frame; it writes gtypeTemp, gmodeTemp,
// gvalTemp and gpinTemp and resets gPwmCount under it, and prints its
// trace lines only after releasing it. Codes 3 and 4 note their frame
// layout in the stop-state file (stop_state.h) before taking the lock, so
// that a new layout is on file before its first frame.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

class ControlPort;
class StopStateFile;

// What the handlers drive.
struct CommandTargets {
  ControlPort& port;
  StopStateFile& stop_state;
};

// Value byte of a PWM command: val scaled by 3/4 in 32-bit arithmetic,
// except under type 3.
std::uint8_t pwm_value_byte(int val, std::uint8_t type);
std::uint8_t low_byte(int value);

// Code 0: stops channels 1 to 4 in the layout of the last motion command.
void stop_four_channels(ControlPort& port);
// Code 3: the PWM command in `pwm_ctrl` (mode, type, val).
void drive_pwm(const CommandTargets& targets, const cJSON* pwm_ctrl);
// Code 4: the pin command in `pin_setctrl` (pin, val).
void set_pin(const CommandTargets& targets, const cJSON* pin_setctrl);

inline void message_0(const CommandTargets& targets) { stop_four_channels(targets.port); }
inline void message_3(const CommandTargets& targets, const cJSON* pwm_ctrl) { drive_pwm(targets, pwm_ctrl); }
inline void message_4(const CommandTargets& targets, const cJSON* pin_setctrl) { set_pin(targets, pin_setctrl); }
