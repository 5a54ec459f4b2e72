// A runtime directory that the daemon cannot use as it expects: a stop
// state that is no regular file does not hold up the start, and a
// directory where the state cannot be written is reported once, not for
// every motion command.
#include "faults_support.h"

#include "testkit/error.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

namespace faults {
namespace {

using ::testing::HasSubstr;

class RuntimeDirectory : public FaultTest {
 protected:
  std::filesystem::path run() const { return dir / "run"; }
  std::map<std::string, std::optional<std::string>> run_env() const { return {{"RUNTIME_DIRECTORY", run().string()}}; }
};

// A FIFO would block an open that waits; a directory opens and reads as an
// error. Neither is taken, both are named once, and the daemon runs.
TEST_F(RuntimeDirectory, AStopStateThatIsNoRegularFileIsReportedAndTheDaemonRuns) {
  for (const char* kind : {"fifo", "directory"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove_all(run());
    std::filesystem::create_directories(run());
    const std::filesystem::path state = run() / "stop-state";
    if (std::string_view(kind) == "fifo") {
      if (mkfifo(state.c_str(), 0600) != 0) fail("mkfifo");
    } else {
      std::filesystem::create_directory(state);
    }
    start_daemon(run_env());
    wait_until_commands_are_taken();
    ASSERT_TRUE(daemon->err().wait_for("stop-state", 5s));
    EXPECT_EQ(daemon->err().count("stop-state"), 1u) << daemon->err().text();
    EXPECT_THAT(daemon->err().lines()[0].text, HasSubstr("not a regular file"));
    command_and_wait(pwm_command(3, 1, 20), "gvalTemp:20");
    ASSERT_TRUE(wait_for_frames(1, 5s));
    // The signal thread runs: a stop signal ends the daemon with status 0.
    ASSERT_EQ(kill(daemon->pid(), SIGTERM), 0);
    const std::optional<int> status = daemon->wait_exit(5s);
    ASSERT_TRUE(status) << "SIGTERM did not end the daemon";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    stop_daemon();
  }
}

// Read-only by a private mount namespace: as root, file modes would not
// stop the write.
bool can_mount_privately() { return std::system("unshare --mount true >/dev/null 2>&1") == 0; }

struct Unusable {
  const char* name;
  void (*make)(const std::filesystem::path& run);
  bool read_only;
};

void missing(const std::filesystem::path& run) { std::filesystem::remove_all(run); }
void temporary_is_a_directory(const std::filesystem::path& run) {
  std::filesystem::create_directories(run / "stop-state.new");
}
void left_as_is(const std::filesystem::path& /*run*/) {}

class UnusableDirectory : public RuntimeDirectory, public ::testing::WithParamInterface<Unusable> {};

TEST_P(UnusableDirectory, IsReportedOnceNotForEveryMotionCommand) {
  const Unusable& unusable = GetParam();
  std::filesystem::create_directories(run());
  unusable.make(run());
  if (!unusable.read_only) {
    start_daemon(run_env());
  } else {
    if (!can_mount_privately()) GTEST_SKIP() << "no private mount namespace here";
    const std::filesystem::path launcher = dir / "launch-read-only";
    write_script(launcher,
                 "exec unshare --mount --propagation private sh -c "
                 "'mount --bind -o ro \"$1\" \"$1\" && exec \"$2\"' sh \"" +
                     run().string() + "\" \"" + built_daemon().string() + "\"\n");
    std::map<std::string, std::string> env = daemon_env();
    env["RUNTIME_DIRECTORY"] = run().string();
    daemon = testkit::start_daemon(env, dir.path(), launcher);
  }
  wait_until_commands_are_taken();
  // Each layout change is a write; each command in between retries it.
  for (int i = 0; i < 6; ++i) command_and_wait(pwm_command(1, 1, 4 * i), "gvalTemp:" + std::to_string(3 * i));
  for (int i = 0; i < 3; ++i) command_and_wait(pin_command(4, i % 2), "gpinTemp:4");
  for (int i = 0; i < 3; ++i) command_and_wait(pwm_command(2, 1, 4 * i), "gvalTemp:" + std::to_string(3 * i));
  ASSERT_TRUE(daemon->err().wait_for("stop state: ", 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(daemon->err().count("stop state: "), 1u) << daemon->err().text();
  EXPECT_EQ(control_frames().size(), 12u) << "every command still reaches the board";
}

INSTANTIATE_TEST_SUITE_P(RuntimeDirectory, UnusableDirectory,
                         ::testing::Values(Unusable{"Missing", missing, false},
                                           Unusable{"TemporaryIsADirectory", temporary_is_a_directory, false},
                                           Unusable{"ReadOnly", left_as_is, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Once the directory works again the state is written, without a line; a
// new failure is reported again.
TEST_F(RuntimeDirectory, AFailureIsReportedAgainOnlyAfterItChanged) {
  temporary_is_a_directory(run());
  start_daemon(run_env());
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(1, 1, 4), "gvalTemp:3");
  command_and_wait(pwm_command(1, 1, 8), "gvalTemp:6");
  std::filesystem::remove(run() / "stop-state.new");
  command_and_wait(pwm_command(1, 1, 12), "gvalTemp:9");
  EXPECT_EQ(read_file(run() / "stop-state"), "pwm 1\n");
  std::filesystem::create_directory(run() / "stop-state.new");
  command_and_wait(pin_command(4, 1), "gpinTemp:4");
  command_and_wait(pin_command(4, 0), "gpinTemp:4");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(daemon->err().count("stop state: cannot write"), 2u) << daemon->err().text();
}

}  // namespace
}  // namespace faults
