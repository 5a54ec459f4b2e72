// Shared pieces of the unit tests: a reset of the process-wide device state
// that the system shares between its threads, the time settings
// the tests use, command documents, a pipe that stands in for the control
// port, and a fixture that builds its own control port and command intake
// on that pipe.
#pragma once

#include "command_intake.h"
#include "control_port.h"
#include "device_state.h"
#include "stop_state.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// The start time the tests give gStart, and a time well past its grace
// window, on the monotonic clock in seconds.
inline constexpr std::int64_t test_start_seconds = 1000;
inline constexpr std::int64_t past_grace_seconds = test_start_seconds + 60;

// Command documents, one of each code the intake knows and one it does not.
constexpr const char* pwm_command =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":1,"val":100},"pin_setctrl":null}})";
constexpr const char* pin_command =
    R"({"head":{"message_type":4},"body":{"pwm_ctrl":null,"pin_setctrl":{"pin":7,"val":1}}})";
constexpr const char* refresh_command = R"({"head":{"message_type":2},"body":{"pwm_ctrl":null,"pin_setctrl":null}})";
constexpr const char* disconnect_command = R"({"head":{"message_type":0},"body":{"pwm_ctrl":null,"pin_setctrl":null}})";
constexpr const char* unknown_command = R"({"head":{"message_type":7},"body":{"pwm_ctrl":null,"pin_setctrl":null}})";

// Puts the shared device state back to how the daemon starts, with the
// start time at test_start_seconds.
void reset_device_state();

// A pipe that stands in for the control port: take() returns what was
// written to its write end since the last call.
class ControlPipe {
 public:
  ControlPipe();
  ~ControlPipe();
  ControlPipe(const ControlPipe&) = delete;
  ControlPipe& operator=(const ControlPipe&) = delete;

  Bytes take();
  int write_end() const { return write_end_; }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

// A control port with no device, no stop-state file, and a command intake
// on them that runs no refresh, and a stop watchdog that never runs: what a
// test needs to build a broker link.
struct DetachedIntake {
  std::atomic<int> fd{-1};
  ControlPort port{"", fd};
  StopStateFile stop_state{""};
  CommandIntake intake{port, stop_state, [] {}};
  StopWatchdog watchdog{port};  // never run
};

// Base of the tests that touch the shared device state.
class DeviceStateTest : public testing::Test {
 protected:
  void SetUp() override { reset_device_state(); }
  void TearDown() override { reset_device_state(); }
};

// Base of the tests that read the control port: a port of their own on the
// pipe, and an intake that drives it.
class ControlPortTest : public DeviceStateTest {
 protected:
  void SetUp() override { next_case(); }
  // A fresh port and intake between the cases of one table, with none of
  // the stall or loss of an earlier case; the pipe stays.
  void next_case();
  // What the network loop does at the end of a turn once the broker socket
  // has nothing more to read: the held motion frames go out. Returns what
  // was skipped, and prints nothing.
  SkipReport end_loop_turn();

  ControlPipe port;
  // The descriptor the control port keeps; the pipe's write end unless a
  // test puts another in.
  std::atomic<int> port_fd{-1};
  std::optional<ControlPort> control;
  StopStateFile stop_state{""};
  std::optional<CommandIntake> intake;
};
