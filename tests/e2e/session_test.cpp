// The session agent: the viewer and the refresh script started in the
// desktop session, as the session's user, on its display, by the agent on
// the daemon's word; and peers of another user refused on both sides. The
// viewer test runs a real X server (Xvfb) and a real browser (chromium).
#include "testkit/error.h"
#include "testkit/gtest/daemon_test.h"

#include <gmock/gmock.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>

namespace e2e {
using namespace testkit;
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::filesystem::path built_agent() { return built_daemon().parent_path() / "dunecrawl-session"; }

std::string user_name(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  if (entry == nullptr) fail("no user name for uid " + std::to_string(uid));
  return entry->pw_name;
}

// The "Uid:" line's real uid of a running process.
uid_t real_uid(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  fail("no Uid line");
}

// Standard output of `argv`, run to its end.
std::string output_of(const std::vector<std::string>& argv) {
  CapturedProcess tool(SpawnSpec{.argv = argv, .env = base_environment()});
  tool.wait_exit(10s);
  return tool.out().text();
}

// The windows mapped on a display, as its X server announces them to xev,
// which watches the root window's children: the test waits on the map
// itself, instead of asking the server again and again.
class MappedWindows {
 public:
  // From now on; the browser comes seconds later, long after xev has
  // connected.
  explicit MappedWindows(const std::string& display)
      : display_(display),
        xev_(SpawnSpec{.argv = {find_program("xev"), "-display", display, "-root", "-event", "substructure"},
                       .env = base_environment()}) {}

  // Waits until a window of `pid` (its _NET_WM_PID) is mapped.
  bool wait_for_window_of(pid_t pid, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (std::size_t from = 0;;) {
      const std::optional<std::size_t> mapped = xev_.out().wait_for("MapNotify event", left_until(deadline), from);
      if (!mapped || windows_.size() == most_windows) break;
      // The event's second line names the window.
      const std::optional<std::size_t> named = xev_.out().wait_for(" window ", 5s, *mapped + 1);
      if (!named) break;
      from = *named + 1;
      windows_.push_back({window_id(xev_.out().lines()[*named].text), std::nullopt});
      windows_.back().pid = window_pid(windows_.back().id);
      if (windows_.back().pid == pid) return true;
    }
    // A window may name its process only after it is mapped.
    for (Window& window : windows_) {
      if (!window.pid) window.pid = window_pid(window.id);
      if (window.pid == pid) return true;
    }
    return false;
  }

  // The windows mapped so far with their processes, and what xev said on
  // standard error, for a failure report.
  std::string seen() const {
    std::string text = std::to_string(windows_.size()) + " windows mapped:";
    for (const Window& window : windows_)
      text += " " + window.id + " (" + (window.pid ? "pid " + std::to_string(*window.pid) : "no pid") + ")";
    return text + "\nxev: " + xev_.err().tail(5);
  }

 private:
  // A browser maps a handful.
  static constexpr std::size_t most_windows = 100;

  struct Window {
    std::string id;
    std::optional<pid_t> pid;
  };

  static Clock::duration left_until(Clock::time_point deadline) {
    return std::max<Clock::duration>(deadline - Clock::now(), 0s);
  }

  // "    event 0x50d, window 0x400001, override NO"
  static std::string window_id(const std::string& line) {
    const std::size_t at = line.find(" window ") + 8;
    return line.substr(at, line.find(',', at) - at);
  }

  std::optional<pid_t> window_pid(const std::string& window) const {
    const std::string answer = output_of({find_program("xprop"), "-display", display_, "-id", window, "_NET_WM_PID"});
    const std::size_t equals = answer.find("= ");
    if (equals == std::string::npos) return std::nullopt;
    return std::stoi(answer.substr(equals + 2));
  }

  std::string display_;
  CapturedProcess xev_;
  std::vector<Window> windows_;
};

class SessionAgent : public DaemonTest {
 protected:
  // A socket name of this test's own, so that tests run in parallel.
  const std::string socket = "dunecrawl-e2e-" + std::to_string(getpid()) + "-" + std::to_string(free_port());
  const std::string user = user_name(getuid());

  // Starts an agent with `changes` over its settings for this test's daemon,
  // under `prefix` (a command that runs it as another user), if given.
  CapturedProcess& start_agent(const std::map<std::string, std::string>& changes,
                               const std::vector<std::string>& prefix = {}) {
    std::map<std::string, std::string> env{{"DISPLAY", ":77"},
                                           {"HOME", dir.path().string()},
                                           {"DUNECRAWL_DAEMON_USER", user},
                                           {"DUNECRAWL_SESSION_SOCKET", socket}};
    for (const auto& [name, value] : changes) env[name] = value;
    std::vector<std::string> argv = prefix;
    argv.push_back(built_agent().string());
    std::vector<std::string> entries = base_environment();
    for (const std::string& entry : environment_entries(env)) entries.push_back(entry);
    agents.push_back(std::make_unique<CapturedProcess>(SpawnSpec{.argv = argv, .env = entries}));
    return *agents.back();
  }

  Daemon& start_session_daemon(std::map<std::string, std::optional<std::string>> changes = {}) {
    changes["DUNECRAWL_SESSION_USER"] = user;
    changes["DUNECRAWL_SESSION_SOCKET"] = socket;
    // Were the daemon to start it itself, it would fail to: nothing is there.
    changes["DUNECRAWL_REFRESH_SCRIPT"] = (dir / "not-the-agents-script").string();
    changes["DUNECRAWL_BROWSER"] = (dir / "not-the-agents-browser").string();
    return start_daemon(changes);
  }

  void TearDown() override {
    for (auto& agent : agents) {
      agent->stop();
      EXPECT_THAT(agent->err().text(), Not(HasSubstr("Sanitizer"))) << agent->err().tail(20);
      EXPECT_THAT(agent->err().text(), Not(HasSubstr("runtime error"))) << agent->err().tail(20);
    }
    DaemonTest::TearDown();
  }

  std::vector<std::unique_ptr<CapturedProcess>> agents;
};

TEST_F(SessionAgent, ViewerWindowOpensOnTheSessionDisplayAsTheSessionUser) {
  // Xvfb picks a free display and names it on its standard output.
  CapturedProcess xvfb(
      SpawnSpec{.argv = {find_program("Xvfb"), "-displayfd", "1", "-nolisten", "tcp"}, .env = base_environment()});
  const std::optional<std::size_t> number = xvfb.out().wait_for("", 20s);
  ASSERT_TRUE(number) << "Xvfb named no display: " << xvfb.err().tail(5);
  const std::string display = ":" + xvfb.out().lines()[*number].text;

  std::string browser =
      "/usr/lib/chromium/chromium --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --disable-gpu --user-data-dir=" +
      (dir / "profile").string();
  // Its sandbox needs user namespaces, which root does not get here.
  if (getuid() == 0) browser += " --no-sandbox";
  MappedWindows windows(display);
  CapturedProcess& agent = start_agent({{"DISPLAY", display}, {"DUNECRAWL_BROWSER", browser + " --new-window"}});
  // Nothing listens on the viewer's port: the browser shows its error page.
  start_session_daemon({{"DUNECRAWL_VIEWER_HOST", "127.0.0.1:" + std::to_string(free_port())}});

  const std::optional<std::size_t> open = daemon->out().wait_for("open cam", 30s);
  ASSERT_TRUE(open);
  EXPECT_GT(seconds_between(daemon->started(), daemon->out().lines()[*open].time), 9.5);
  ASSERT_TRUE(daemon->out().wait_for("close cam", 10s, *open));
  const std::optional<pid_t> viewer = wait_for_only_child(agent.pid(), "chromium", 30s);
  ASSERT_TRUE(viewer) << "the agent started no browser" << agent.err().tail(10);
  EXPECT_EQ(real_uid(*viewer), getuid());
  EXPECT_THAT(proc_environment(*viewer), Contains("DISPLAY=" + display));
  EXPECT_THAT(children_of(daemon->pid()), IsEmpty()) << "the daemon started a child of its own";
  // A real browser on two loaded cores may take most of a minute to show
  // its first window.
  constexpr auto window_wait = 100s;
  EXPECT_TRUE(windows.wait_for_window_of(*viewer, window_wait))
      << "no window of the browser (pid " << *viewer << ") on " << display << " within " << window_wait.count()
      << " s; " << windows.seen() << "\nthe agent and the browser said:\n"
      << agent.err().tail(20);
  EXPECT_THAT(daemon->err().lines(), IsEmpty());
}

TEST_F(SessionAgent, RefreshRunsInTheAgentOneAtATimeAndRecamFollowsEachRun) {
  const std::filesystem::path script = dir / "recam.sh";
  const std::string runs = (dir / "refresh.runs").string();
  write_script(script, "printf '%s %s\\n' \"$(id -u)\" \"$DISPLAY\" >> '" + runs + "'\nsleep 1\n");
  CapturedProcess& agent = start_agent({{"DUNECRAWL_REFRESH_SCRIPT", script.string()}});
  start_session_daemon();
  wait_until_commands_are_taken();
  ASSERT_TRUE(agent.out().wait_for("session agent: connected", 10s)) << agent.err().tail(5);

  const std::size_t from = daemon->out().size();
  // The second and third come while the first run goes on: one more run.
  publish(plain_command(2));
  ASSERT_TRUE(daemon->out().wait_for("message_type: 2", 10s, from));
  // Only once the first run has begun: requests that come before it are
  // one request.
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline && !std::filesystem::exists(runs);)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(runs)) << "the first run did not begin";
  publish(plain_command(2));
  publish(plain_command(2));
  const std::optional<std::size_t> first = daemon->out().wait_for("recam", 15s, from);
  ASSERT_TRUE(first);
  ASSERT_TRUE(daemon->out().wait_for("recam", 15s, *first + 1));
  std::this_thread::sleep_for(1500ms);
  const std::string line = std::to_string(getuid()) + " :77\n";
  EXPECT_EQ(read_file(runs), line + line);
  EXPECT_EQ(daemon->out().count("recam"), 2u);
  EXPECT_THAT(daemon->err().lines(), IsEmpty());
}

TEST_F(SessionAgent, RefreshPastItsLimitIsStoppedByTheAgent) {
  const std::filesystem::path script = dir / "recam.sh";
  write_script(script, "trap '' TERM\nsleep 60 &\nwait\n");
  CapturedProcess& agent =
      start_agent({{"DUNECRAWL_REFRESH_SCRIPT", script.string()}, {"DUNECRAWL_REFRESH_TIMEOUT", "1"}});
  start_session_daemon({{"DUNECRAWL_REFRESH_TIMEOUT", "1"}});
  wait_until_commands_are_taken();
  ASSERT_TRUE(agent.out().wait_for("session agent: connected", 10s));

  const std::size_t from = daemon->out().size();
  publish(plain_command(2));
  const std::optional<std::size_t> code = daemon->out().wait_for("message_type: 2", 10s, from);
  ASSERT_TRUE(code);
  ASSERT_TRUE(agent.err().wait_for("refresh script timed out after 1 s: stopped", 10s));
  const std::optional<std::size_t> recam = daemon->out().wait_for("recam", 10s, *code);
  ASSERT_TRUE(recam);
  // 1 s of limit, 2 s of grace for the SIGTERM it ignores.
  const double ended = seconds_between(daemon->out().lines()[*code].time, daemon->out().lines()[*recam].time);
  EXPECT_GT(ended, 2.9);
  EXPECT_LT(ended, 4.0);
  EXPECT_THAT(daemon->err().lines(), IsEmpty());
}

TEST_F(SessionAgent, WithoutAnAgentRefreshIsSkippedAndTheViewerWaitsForOne) {
  const std::filesystem::path browser = dir / "browser";
  write_script(browser, "printf '%s\\n' \"$@\" > '" + (dir / "viewer.args").string() + "'\nsleep 30\n");
  start_session_daemon({{"DUNECRAWL_VIEWER_HOST", "cams.example.org:8443"}});
  ASSERT_TRUE(daemon->out().wait_for("close cam", 30s));
  const std::size_t from = daemon->out().size();
  publish(plain_command(2));
  ASSERT_TRUE(daemon->out().wait_for("recam", 10s, from));
  // The two streams are read by threads of their own: the error line,
  // written before "recam", may reach the test a moment later.
  ASSERT_TRUE(daemon->err().wait_for("no session agent", 5s));
  EXPECT_EQ(daemon->err().text(), "no session agent: the refresh script is not run\n");

  // An agent that comes after the viewer's time opens it when it connects.
  CapturedProcess& agent = start_agent({{"DUNECRAWL_BROWSER", browser.string() + " --new-window"}});
  const std::optional<pid_t> viewer = wait_for_only_child(agent.pid(), "browser", 15s);
  ASSERT_TRUE(viewer) << agent.err().tail(5);
  for (const auto deadline = Clock::now() + 5s;
       Clock::now() < deadline && !std::filesystem::exists(dir / "viewer.args");)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read_file(dir / "viewer.args"), "--new-window\nhttps://cams.example.org:8443?dev=dunecrawl0004\n");
}

TEST_F(SessionAgent, AgentRefusesADaemonOfAnotherUser) {
  CapturedProcess& agent = start_agent({{"DUNECRAWL_DAEMON_USER", "nobody"}});
  start_session_daemon();
  const std::optional<std::size_t> refused = agent.err().wait_for("refused a daemon", 15s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(agent.err().lines()[*refused].text, "session socket: refused a daemon of uid " + std::to_string(getuid()) +
                                                    " (expected uid " + std::to_string(getpwnam("nobody")->pw_uid) +
                                                    ")");
  EXPECT_EQ(agent.out().find("session agent: connected"), std::nullopt);
}

TEST_F(SessionAgent, DaemonRefusesAnAgentOfAnotherUser) {
  if (getuid() != 0) GTEST_SKIP() << "an agent of another uid needs root to start it (setpriv)";
  start_session_daemon();
  ASSERT_TRUE(daemon->out().wait_for("Connected to broker", 10s));
  start_agent({{"DUNECRAWL_DAEMON_USER", user}},
              {find_program("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  const std::optional<std::size_t> refused = daemon->err().wait_for("refused a session agent", 15s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(daemon->err().lines()[*refused].text, "session socket: refused a session agent of uid " +
                                                      std::to_string(getpwnam("nobody")->pw_uid) + " (expected uid 0)");
  EXPECT_EQ(daemon->err().size(), 1u);
}

}  // namespace
}  // namespace e2e
