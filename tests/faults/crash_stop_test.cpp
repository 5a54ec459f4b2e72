// A daemon that dies of a fault or an abort in the middle of a drive puts
// the stop burst on the wire on its way out, in the layout of the last
// motion command, and then dies of the signal as it would have.
#include "faults_support.h"

#include <sys/wait.h>

#include <csignal>
#include <cstring>

namespace faults {
namespace {

class CrashStop : public FaultTest {
 protected:
  // The sanitizers take the deadly signals for reports of their own; the
  // daemon is to get them here, as it does in a plain build.
  Daemon& start_daemon_for_crashes() {
    std::map<std::string, std::string> env = daemon_env();
    std::map<std::string, std::optional<std::string>> changes;
    constexpr const char* deadly_signals_to_the_daemon =
        "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const std::string before = env.count(name) != 0 ? env[name] + ":" : "";
      changes[name] = before + deadly_signals_to_the_daemon;
    }
    return start_daemon(changes);
  }

  // Waits for the daemon's death by `signal`.
  void expect_death_by(int signal) {
    const std::optional<int> status = daemon->wait_exit(5s);
    ASSERT_TRUE(status) << "the daemon did not die of signal " << signal;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << "wait status " << *status;
    // Whatever was on its way to the board.
    std::this_thread::sleep_for(200ms);
  }
};

class DeadlySignal : public CrashStop, public ::testing::WithParamInterface<Drive> {};

TEST_P(DeadlySignal, EndsTheDriveWithTheStopBurst) {
  const Drive& crash = GetParam();
  start_daemon_for_crashes();
  wait_until_commands_are_taken();
  // A command every 50 ms, and the signal 50 ms after the last: the
  // watchdog is far from its trip.
  constexpr int steps = 20;
  for (int step = 0; step < steps; ++step) {
    publish(crash.command(step));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(wait_for_frames(1, 5s)) << "no command reached the wire before the signal";
  ASSERT_EQ(kill(daemon->pid(), crash.signal), 0) << std::strerror(errno);
  const auto sent = Clock::now();
  expect_death_by(crash.signal);

  ASSERT_TRUE(whole_frames(control.received()));
  const std::vector<Frame> all = control_frames();
  expect_stop_burst_last(hex_of(all), crash.stop_byte);
  std::printf("%s: burst on the wire %.1f ms after the signal\n", crash.name,
              1000 * seconds_between(sent, all.back().time));
}

INSTANTIATE_TEST_SUITE_P(CrashStop, DeadlySignal,
                         ::testing::Values(Drive{"SIGSEGV_pwm", SIGSEGV, pwm_drive, "01"},
                                           Drive{"SIGBUS_pin", SIGBUS, pin_drive, "EE"},
                                           Drive{"SIGILL_pwm_type_2", SIGILL, pwm_type_2_drive, "02"},
                                           Drive{"SIGFPE_pin", SIGFPE, pin_drive, "EE"},
                                           Drive{"SIGABRT_pwm", SIGABRT, pwm_drive, "01"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CrashStop, BeforeAMotionCommandNothingIsSent) {
  start_daemon_for_crashes();
  wait_until_commands_are_taken();
  // Code 0 is no motion command: the board has never been driven.
  command_and_wait(plain_command(0), "已断开连接");
  ASSERT_EQ(kill(daemon->pid(), SIGABRT), 0) << std::strerror(errno);
  expect_death_by(SIGABRT);
  EXPECT_EQ(control.received(), "");
}

}  // namespace
}  // namespace faults
