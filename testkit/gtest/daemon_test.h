// The gtest fixture of the end-to-end and fault tests: a temporary folder,
// a real mosquitto broker on a free loopback port, pseudo-terminals in
// place of the control and GPS ports (the control port captured), and on
// demand the real daemon binary and an MQTT client of the test's own.
//
// Threads: every part is created, driven and destroyed by the test's
// thread; the parts' own threads are described in their headers. Every test
// owns its broker, ports, terminals and folder, so tests run in parallel.
//
// Setup failures throw std::runtime_error, which fails the test.
#pragma once

#include "testkit/broker.h"
#include "testkit/clock.h"
#include "testkit/daemon.h"
#include "testkit/files.h"
#include "testkit/mqtt_client.h"
#include "testkit/ports.h"
#include "testkit/process.h"
#include "testkit/pty.h"
#include "testkit/wire.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// The broker account of the tests, and the daemon's device ID (its topic).
inline constexpr const char* broker_user = "rover";
inline constexpr const char* broker_password = "Zq7-e2e-pass";
inline constexpr const char* device_id = default_device_id;

// The watchdog trips about 2.1 s after the last command that reset it, and
// then writes a burst every 100 ms. The windows leave room for the phase of
// its tick (up to one period) and for the scheduling delays of its thread
// and of the capture on a loaded 2-core machine (tens of milliseconds),
// while a 150 ms tick (first burst near 3.15 s, bursts 150 ms apart) or a
// trip half a second early or late falls outside them.
inline constexpr double first_burst_earliest = 1.9;
inline constexpr double first_burst_latest = 2.6;
inline constexpr double burst_period_shortest = 0.08;
inline constexpr double burst_period_longest = 0.13;

// Checks the seconds from a command's frame to the first frame of the stop
// burst after it against the window above.
inline void expect_trip_on_schedule(double seconds_after_command) {
  EXPECT_GT(seconds_after_command, first_burst_earliest);
  EXPECT_LT(seconds_after_command, first_burst_latest);
}

// A control frame as hexadecimal text and when its last byte was read.
struct Frame {
  std::string hex;
  Clock::time_point time;
};
std::vector<std::string> hex_of(const std::vector<Frame>& frames);

class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest();
  void SetUp() override;
  void TearDown() override;

  // The environment of a daemon that reaches the broker and uses both ports.
  std::map<std::string, std::string> daemon_env() const;
  // Starts the daemon with daemon_env() changed by `changes` (an empty
  // optional removes a variable). A daemon already running is stopped first.
  Daemon& start_daemon(const std::map<std::string, std::optional<std::string>>& changes = {});
  // Stops the daemon and checks its output: no sanitizer report, no
  // password, and it was still running unless it was seen to exit.
  void stop_daemon();

  // The client of the test, subscribed to the device topic.
  MqttClient& mqtt();
  void publish(std::string_view payload) { mqtt().publish(payload); }

  // Waits for "Connected to broker" and then for the end of the daemon's
  // start-up grace window, in which commands are dropped.
  void wait_until_commands_are_taken();
  // Publishes `command` and waits until its handler's last trace line
  // (`trace`) shows; the index of that line.
  std::size_t command_and_wait(std::string_view command, std::string_view trace);

  // The control frames received so far, and a wait for the `count`-th.
  std::vector<Frame> control_frames() const;
  bool wait_for_frames(std::size_t count, Clock::duration timeout) const;

  // The address the daemon found at start, from its "ip:" line.
  std::string daemon_ip() const;
  // Waits for a message to the test's client, at index `from` or later,
  // that is exactly `text`; its index.
  std::optional<std::size_t> wait_status(std::string_view text, Clock::duration timeout, std::size_t from = 0);

  TempDir dir{"dunecrawl-e2e"};
  Broker broker;
  Pty control;
  Pty gps;
  std::unique_ptr<Daemon> daemon;

 private:
  std::unique_ptr<MqttClient> mqtt_;
};

}  // namespace testkit
