// The car stops whenever the daemon stops: a stop signal in the middle of a
// drive puts the stop burst on the wire as the last thing before a clean
// exit, and a daemon that was killed outright is followed by one that sends
// the burst as soon as it has opened the port.
#include "faults_support.h"

#include "testkit/error.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>

namespace faults {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class StopOnExit : public FaultTest {
 protected:
  // The folder the service manager would name in RUNTIME_DIRECTORY.
  std::filesystem::path runtime_dir() {
    const std::filesystem::path run = dir / "run";
    std::filesystem::create_directories(run);
    return run;
  }

  // Sends `signal` and waits for the daemon's exit; its wait status.
  int end_with(int signal) {
    const auto sent = Clock::now();
    if (kill(daemon->pid(), signal) != 0) ADD_FAILURE() << "kill: " << std::strerror(errno);
    const std::optional<int> status = daemon->wait_exit(5s);
    if (!status) {
      ADD_FAILURE() << "the daemon did not exit after signal " << signal;
      return -1;
    }
    std::printf("signal %d: exit after %.0f ms\n", signal, 1000 * seconds_between(sent, Clock::now()));
    // Whatever was on its way to the board.
    std::this_thread::sleep_for(200ms);
    return *status;
  }
};

class StopSignal : public StopOnExit, public ::testing::WithParamInterface<Drive> {};

TEST_P(StopSignal, EndsTheDriveWithTheStopBurstAndExitsZero) {
  const Drive& drive = GetParam();
  start_daemon();
  wait_until_commands_are_taken();
  // A command every 50 ms, the watchdog never near its trip, and the
  // signal in the middle: commands keep coming after it.
  constexpr int steps = 30;
  Clock::time_point sent;
  for (int step = 0; step < steps; ++step) {
    if (step == steps / 2) {
      ASSERT_TRUE(wait_for_frames(1, 5s)) << "no command reached the wire before the signal";
      ASSERT_EQ(kill(daemon->pid(), drive.signal), 0);
      sent = Clock::now();
    }
    publish(drive.command(step));
    std::this_thread::sleep_for(50ms);
  }
  const std::optional<int> status = daemon->wait_exit(5s);
  ASSERT_TRUE(status) << "the daemon did not exit";
  std::this_thread::sleep_for(200ms);
  std::printf("%s: burst ends %.1f ms after the signal\n", drive.name,
              1000 * seconds_between(sent, control_frames().back().time));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;

  ASSERT_TRUE(whole_frames(control.received()));
  expect_stop_burst_last(hex_of(control_frames()), drive.stop_byte);
}

INSTANTIATE_TEST_SUITE_P(StopOnExit, StopSignal,
                         ::testing::Values(Drive{"SIGTERM_pwm", SIGTERM, pwm_drive, "01"},
                                           Drive{"SIGINT_pin", SIGINT, pin_drive, "EE"},
                                           Drive{"SIGHUP_pwm_type_2", SIGHUP, pwm_type_2_drive, "02"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StopOnExit, WithoutAMotionCommandNothingIsSent) {
  start_daemon({{"RUNTIME_DIRECTORY", runtime_dir().string()}});
  wait_until_commands_are_taken();
  // Code 0 is no motion command: the board has never been driven.
  command_and_wait(plain_command(0), "已断开连接");
  const int status = end_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(control.received(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "run" / "stop-state"));
}

struct Restart {
  const char* name;
  bool runtime_directory;
  std::string command;
  std::string trace;
  const char* stop_byte;  // empty: nothing is sent at start
};

class KilledAndRestarted : public StopOnExit, public ::testing::WithParamInterface<Restart> {};

TEST_P(KilledAndRestarted, TheNextDaemonStopsTheCarAtStart) {
  const Restart& restart = GetParam();
  std::map<std::string, std::optional<std::string>> env;
  if (restart.runtime_directory) env["RUNTIME_DIRECTORY"] = runtime_dir().string();
  start_daemon(env);
  wait_until_commands_are_taken();
  command_and_wait(restart.command, restart.trace);
  ASSERT_TRUE(wait_for_frames(1, 5s));
  const int status = end_with(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::size_t before = control_frames().size();
  ASSERT_EQ(before, 1u) << "the watchdog tripped before the kill";

  start_daemon(env);
  const Clock::time_point started = daemon->started();
  if (*restart.stop_byte == '\0') {
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(control_frames().size(), before) << "frames at start without a runtime directory";
    return;
  }
  ASSERT_TRUE(wait_for_frames(before + 5, 5s)) << "no stop burst at start";
  const std::vector<Frame> frames = control_frames();
  std::printf("stop burst %.0f ms after the start\n", 1000 * seconds_between(started, frames.back().time));
  EXPECT_LT(seconds_between(started, frames.back().time), 2.0);
  const std::vector<std::string> all = hex_of(frames);
  EXPECT_THAT(std::vector<std::string>(all.begin() + 1, all.end()), ElementsAreArray(stop_burst(restart.stop_byte)));
  // One burst: the watchdog of the new daemon waits for a command.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(control_frames().size(), before + 5);
  EXPECT_THAT(daemon->err().lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(StopOnExit, KilledAndRestarted,
                         ::testing::Values(Restart{"PwmType2", true, pwm_command(2, 1, 40), "gvalTemp:30", "02"},
                                           Restart{"PinLayout", true, pin_command(7, 1), "gpinTemp:7", "EE"},
                                           Restart{"NoRuntimeDirectory", false, pwm_command(2, 1, 40), "gvalTemp:30",
                                                   ""}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct FileIdentity {
  ino_t inode;
  timespec modified;
  bool operator==(const FileIdentity& other) const {
    return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileIdentity identity(const std::filesystem::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) fail("stat " + path.string());
  return {info.st_ino, info.st_mtim};
}

TEST_F(StopOnExit, TheStateFileChangesWithTheLayoutOnly) {
  const std::filesystem::path state = runtime_dir() / "stop-state";
  start_daemon({{"RUNTIME_DIRECTORY", (dir / "run").string()}});
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(1, 1, 4), "gvalTemp:3");
  EXPECT_EQ(read_file(state), "pwm 1\n");
  const FileIdentity first = identity(state);
  for (int i = 0; i < 40; ++i) command_and_wait(pwm_command(1, 1 + i % 4, 4 * i), "gvalTemp:" + std::to_string(3 * i));
  EXPECT_TRUE(identity(state) == first) << "the file was written for a command in the same layout";

  command_and_wait(pwm_command(3, 1, 10), "gvalTemp:10");
  EXPECT_EQ(read_file(state), "pwm 3\n");
  command_and_wait(pin_command(4, 1), "gpinTemp:4");
  EXPECT_EQ(read_file(state), "pin 0\n");
  EXPECT_THAT(daemon->err().lines(), IsEmpty());
}

TEST_F(StopOnExit, AStateFileThatMakesNoSenseIsReportedOnceAndIgnored) {
  write_file(runtime_dir() / "stop-state", "pwm 1; rm -rf /\n");
  start_daemon({{"RUNTIME_DIRECTORY", (dir / "run").string()}});
  wait_until_commands_are_taken();
  EXPECT_EQ(control.received(), "");
  // Standard error is read on its own: its line may come a moment later.
  ASSERT_TRUE(daemon->err().wait_for("stop-state", 5s));
  const std::vector<Line> errors = daemon->err().lines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0].text, HasSubstr("stop-state"));
  // The next motion command puts a good one in its place.
  command_and_wait(pin_command(4, 1), "gpinTemp:4");
  EXPECT_EQ(read_file(dir / "run" / "stop-state"), "pin 0\n");
}

}  // namespace
}  // namespace faults
