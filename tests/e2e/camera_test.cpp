// The camera helpers with stub programs in place of the browser and the
// refresh script: what they are started with, when, and that nothing is
// left behind or run through a shell.
#include "testkit/error.h"
#include "testkit/gtest/daemon_test.h"

#include <sys/wait.h>

#include <gmock/gmock.h>

#include <sstream>

namespace e2e {
using namespace testkit;
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// `script` with every "@DIR@" replaced by the quoted folder.
std::string in_folder(std::string script, const std::filesystem::path& folder) {
  const std::string quoted = "'" + folder.string() + "'";
  for (std::size_t at = script.find("@DIR@"); at != std::string::npos; at = script.find("@DIR@", at))
    script.replace(at, 5, quoted);
  return script;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool wait_for_file(const std::filesystem::path& path, Clock::duration timeout) {
  for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline; std::this_thread::sleep_for(20ms))
    if (std::filesystem::exists(path)) return true;
  return std::filesystem::exists(path);
}

// True once the daemon has no unreaped child, within `timeout`.
bool no_zombie_within(pid_t daemon_pid, Clock::duration timeout) {
  for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
    if (zombie_children(daemon_pid).empty()) return true;
  return zombie_children(daemon_pid).empty();
}

// The DISPLAY entries of a running child's own environment, as the daemon
// handed it over: a shell would show only one of duplicate entries.
std::vector<std::string> display_entries(pid_t child) {
  std::vector<std::string> entries;
  for (const std::string& entry : proc_environment(child))
    if (entry.starts_with("DISPLAY=")) entries.push_back(entry);
  return entries;
}

// The signals 1 to 31 that a running child blocks and ignores, from the
// "SigBlk:" and "SigIgn:" masks of /proc. The C library keeps its own two
// real-time signals (32 and 33) ignored in every child it spawns. The stubs
// are shell scripts, and a shell blocks every signal for a moment around
// each fork: what the child was started with shows in every sample, so the
// masks are the ones common to a few samples over 200 ms.
std::pair<std::uint64_t, std::uint64_t> signal_masks(pid_t child) {
  constexpr std::uint64_t standard = 0x7FFFFFFFULL;
  std::uint64_t blocked = standard;
  std::uint64_t ignored = standard;
  for (int sample = 0; sample < 10; ++sample) {
    for (const std::string& line : lines_of(read_file("/proc/" + std::to_string(child) + "/status"))) {
      if (line.starts_with("SigBlk:")) blocked &= std::stoull(line.substr(7), nullptr, 16);
      if (line.starts_with("SigIgn:")) ignored &= std::stoull(line.substr(7), nullptr, 16);
    }
    std::this_thread::sleep_for(20ms);
  }
  return {blocked, ignored};
}
constexpr std::pair<std::uint64_t, std::uint64_t> no_signal_masked{0, 0};

class Camera : public DaemonTest {
 protected:
  // A browser that records its arguments and then stays a while, as a real
  // one would.
  std::string browser_stub() {
    const std::filesystem::path stub = dir / "browser";
    write_script(stub, in_folder(R"(for a in "$@"; do printf '%s\n' "$a"; done > @DIR@/viewer.tmp
mv @DIR@/viewer.tmp @DIR@/viewer.args
sleep 2
: > @DIR@/viewer.done
)",
                                 dir.path()));
    return stub.string() + " --new-window";
  }

  // Publishes code 2 and waits for the refresh script to run: the index of
  // the "message_type: 2" line and the script's process ID.
  std::pair<std::size_t, pid_t> refresh_started() {
    const std::size_t from = daemon->out().size();
    publish(plain_command(2));
    const std::optional<std::size_t> code = daemon->out().wait_for("message_type: 2", 10s, from);
    if (!code) fail("code 2 was not traced");
    const std::optional<pid_t> script = wait_for_only_child(daemon->pid(), "recam.sh", 10s);
    if (!script) fail("the refresh script did not start");
    return {*code, *script};
  }
};

TEST_F(Camera, ViewerOpensAboutTenSecondsAfterStart) {
  start_daemon({{"DUNECRAWL_BROWSER", browser_stub()},
                {"DUNECRAWL_VIEWER_HOST", "cams.example.org:8443"},
                {"DUNECRAWL_DISPLAY", ":7"},
                // The daemon's own DISPLAY gives way to the setting.
                {"DISPLAY", ":99"}});
  const std::optional<std::size_t> open = daemon->out().wait_for("open cam", 30s);
  ASSERT_TRUE(open);
  const std::optional<pid_t> browser = wait_for_only_child(daemon->pid(), "browser", 10s);
  ASSERT_TRUE(browser) << "the browser did not start";
  EXPECT_THAT(display_entries(*browser), ElementsAre("DISPLAY=:7"));
  // Not the daemon's blocked stop signals, nor the client library's ignored
  // SIGPIPE.
  EXPECT_EQ(signal_masks(*browser), no_signal_masked);
  EXPECT_THAT(proc_text(*browser, "environ"), Not(HasSubstr(broker_password)));
  const double after = seconds_between(daemon->started(), daemon->out().lines()[*open].time);
  EXPECT_GT(after, 9.5);
  EXPECT_LT(after, 20.0);
  ASSERT_TRUE(daemon->out().wait_for("close cam", 10s, *open));
  // The browser is not waited for: it is still running.
  EXPECT_FALSE(std::filesystem::exists(dir / "viewer.done"));

  ASSERT_TRUE(wait_for_file(dir / "viewer.args", 10s));
  EXPECT_THAT(lines_of(read_file(dir / "viewer.args")),
              ElementsAre("--new-window", "https://cams.example.org:8443?dev=dunecrawl0004"));

  ASSERT_TRUE(wait_for_file(dir / "viewer.done", 10s));
  EXPECT_TRUE(no_zombie_within(daemon->pid(), 3s)) << "the browser was not reaped";
  EXPECT_THAT(daemon->err().lines(), IsEmpty());
}

TEST_F(Camera, RefreshScriptRunsToItsEndBeforeRecam) {
  const std::filesystem::path script = dir / "recam.sh";
  write_script(script, in_folder(R"(printf '%s\n' "$#" > @DIR@/refresh.start
sleep 1
: > @DIR@/refresh.done
)",
                                 dir.path()));
  start_daemon({{"DUNECRAWL_REFRESH_SCRIPT", script.string()}, {"DUNECRAWL_DISPLAY", ":3"}, {"DISPLAY", ":99"}});
  // After the viewer launch, when DISPLAY is set whichever way one reads it.
  ASSERT_TRUE(daemon->out().wait_for("close cam", 30s));
  wait_until_commands_are_taken();

  const auto [code, refresh] = refresh_started();
  EXPECT_THAT(display_entries(refresh), ElementsAre("DISPLAY=:3"));
  EXPECT_EQ(signal_masks(refresh), no_signal_masked);
  const std::optional<std::size_t> recam = daemon->out().wait_for("recam", 15s, code);
  ASSERT_TRUE(recam);
  EXPECT_TRUE(std::filesystem::exists(dir / "refresh.done")) << "recam before the script ended";
  const std::vector<Line> lines = daemon->out().lines();
  EXPECT_GT(seconds_between(lines[code].time, lines[*recam].time), 0.9);
  EXPECT_EQ(read_file(dir / "refresh.start"), "0\n");
  EXPECT_TRUE(no_zombie_within(daemon->pid(), 3s));
}

// Processes of process group `group` that have not ended, zombies left out.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::vector<std::string> fields = stat_fields(pid);
    if (fields.size() > 2 && fields[0] != "Z" && std::stoi(fields[2]) == group) members.push_back(pid);
  }
  return members;
}

// The first run of this script hangs and ignores SIGTERM, as does the child
// it waits for: only the SIGKILL to its process group ends it. Later runs
// end at once. Every run leaves a line in refresh.runs.
constexpr const char* hanging_refresh = R"sh(echo run >> @DIR@/refresh.runs
if [ "$(wc -l < @DIR@/refresh.runs)" -eq 1 ]; then
  trap '' TERM
  sleep 60 &
  wait
fi
)sh";

TEST_F(Camera, HungRefreshIsStoppedAtItsLimitWhileCommandsAndStatusGoOn) {
  const std::filesystem::path script = dir / "recam.sh";
  write_script(script, in_folder(hanging_refresh, dir.path()));
  start_daemon({{"DUNECRAWL_REFRESH_SCRIPT", script.string()}, {"DUNECRAWL_REFRESH_TIMEOUT", "2"}});
  wait_until_commands_are_taken();

  const auto [code, refresh] = refresh_started();
  EXPECT_EQ(stat_fields(refresh).at(2), std::to_string(refresh)) << "the script has no process group of its own";

  // While it hangs: two more refresh requests, a drive command that reaches
  // the wire at once, and a status document.
  publish(plain_command(2));
  publish(plain_command(2));
  const std::size_t documents = mqtt().messages().size();
  const std::size_t drive = command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  ASSERT_TRUE(wait_for_frames(1, 2s));
  EXPECT_EQ(hex_of(control_frames()).at(0), pwm_frame(1, 2, 75));
  EXPECT_LT(seconds_between(daemon->out().lines()[drive].time, control_frames().at(0).time), 0.5);
  EXPECT_TRUE(mqtt().wait_message([](const Message& m) { return m.payload.find(R"("ID")") != std::string::npos; }, 4s,
                                  documents))
      << "no status document while the script hangs";

  const std::optional<std::size_t> stopped = daemon->err().wait_for("refresh script timed out after 2 s: stopped", 10s);
  ASSERT_TRUE(stopped);
  const std::optional<std::size_t> recam = daemon->out().wait_for("recam", 10s, code);
  ASSERT_TRUE(recam);
  const Clock::time_point started = daemon->out().lines()[code].time;
  const double timed_out = seconds_between(started, daemon->err().lines()[*stopped].time);
  const double ended = seconds_between(started, daemon->out().lines()[*recam].time);
  std::printf("timed out after %.2f s, recam after %.2f s\n", timed_out, ended);
  EXPECT_GT(timed_out, 1.9);
  EXPECT_LT(timed_out, 2.8);
  // SIGTERM is ignored, so SIGKILL ends the group after the grace.
  EXPECT_GT(ended, timed_out + 1.9);
  EXPECT_LT(ended, timed_out + 2.8);
  EXPECT_THAT(group_members(refresh), IsEmpty()) << "part of the script's process group survived";

  // The two requests made while it ran come to one more run, after it.
  ASSERT_TRUE(daemon->out().wait_for("recam", 10s, *recam + 1));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(read_file(dir / "refresh.runs"), "run\nrun\n");
  EXPECT_TRUE(no_zombie_within(daemon->pid(), 3s));
}

struct ViewerHost {
  const char* name;
  std::optional<std::string> host;
};

class UnsafeViewerHost : public Camera, public ::testing::WithParamInterface<ViewerHost> {};

TEST_P(UnsafeViewerHost, LaunchesNothingAndSaysSoOnce) {
  start_daemon({{"DUNECRAWL_BROWSER", browser_stub()}, {"DUNECRAWL_VIEWER_HOST", GetParam().host}});
  if (GetParam().host) {
    // A host that is no plain host name is refused at start, as any bad
    // setting is.
    const std::optional<int> status = daemon->wait_exit(10s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << "the daemon kept running";
    EXPECT_EQ(WEXITSTATUS(*status), 2);
  } else {
    ASSERT_TRUE(daemon->out().wait_for("close cam", 30s));
  }
  // Time for anything a shell would have started in the background.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(dir / "viewer.args")) << "the browser was started";
  EXPECT_FALSE(std::filesystem::exists(dir / "PWNED")) << "a shell ran the host's command";
  const std::vector<Line> errors = daemon->err().lines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0].text, HasSubstr("DUNECRAWL_VIEWER_HOST"));
}

INSTANTIATE_TEST_SUITE_P(Camera, UnsafeViewerHost,
                         ::testing::Values(ViewerHost{"Semicolon", "x;touch PWNED"},
                                           ViewerHost{"CommandSubstitution", "$(touch PWNED)"},
                                           ViewerHost{"Unset", std::nullopt}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace e2e
