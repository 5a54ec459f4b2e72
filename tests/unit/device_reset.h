// Shared pieces of the unit tests: a reset of the process-wide device state
// and settings, and a pipe that stands in for the control port.
#pragma once

#include "device_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// Puts the device state and the settings back to how the daemon starts, with
// the start time far enough back that commands are past the grace window and
// the refresh script replaced by one that exists everywhere.
void reset_device_state();

// A pipe installed as the control port: fd1 is its write end for as long as
// the object lives, and take() returns what was written since the last call.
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

// Base of the tests that touch the device state.
class DeviceStateTest : public testing::Test {
 protected:
  void SetUp() override { reset_device_state(); }
  void TearDown() override { reset_device_state(); }
};

// Base of the tests that read the control port.
class ControlPortTest : public DeviceStateTest {
 protected:
  void SetUp() override { next_case(); }
  // Resets the state between the cases of one table; the port stays.
  void next_case() {
    reset_device_state();
    fd1 = port.write_end();
  }

  ControlPipe port;
};
