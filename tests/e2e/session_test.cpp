// The session agent: the viewer and the refresh script started in the
// desktop session, as the session's user, on its display, by the agent on
// the daemon's word; and peers of another user refused on both sides. The
// viewer test runs a real X server (Xvfb) and a real browser (chromium).
#include "testkit/error.h"
#include "testkit/gtest/daemon_test.h"

#include "testkit/fd.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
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

uid_t uid_of(const char* name) {
  const passwd* entry = getpwnam(name);
  if (entry == nullptr) fail(std::string("no user ") + name);
  return entry->pw_uid;
}

sockaddr_un unix_address(const std::string& name, bool abstract, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  return address;
}

// A stream socket at `path`, connected (else -1) or listening.
int unix_connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  const sockaddr_un address = unix_address(path, false, length);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}
int unix_listen(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  const sockaddr_un address = unix_address(path, false, length);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0)
    fail_errno("listen on " + path);
  return fd;
}

// A process of user "nobody" that tries to take the session socket's name
// before the daemon: the path, and the same name in the abstract namespace,
// where any user may take any name. It holds what it got until it ends.
class Squatter {
 public:
  explicit Squatter(const std::string& path) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) fail("no user nobody");
    std::array<int, 2> report{};
    if (pipe2(report.data(), O_CLOEXEC) != 0) fail_errno("pipe2");
    pid_ = fork();
    if (pid_ < 0) fail_errno("fork");
    if (pid_ == 0) {
      std::array<int, 2> errors{};
      if (setgroups(0, nullptr) != 0 || setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
          setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
        _exit(1);
      for (int i = 0; i < 2; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        socklen_t length = 0;
        const sockaddr_un address = unix_address(path, i == 1, length);
        errors[i] = bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : errno;
        listen(fd, 4);
      }
      if (write(report[1], errors.data(), sizeof errors) != sizeof errors) _exit(1);
      pause();
      _exit(0);
    }
    close(report[1]);
    const ssize_t got = read(report[0], errors_.data(), sizeof errors_);
    close(report[0]);
    if (got != sizeof errors_) fail("the squatter did not start");
  }
  ~Squatter() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  int path_error() const { return errors_[0]; }
  int abstract_error() const { return errors_[1]; }

 private:
  pid_t pid_ = -1;
  std::array<int, 2> errors_{};
};

class SessionAgent : public DaemonTest {
 protected:
  // A socket of this test's own, so that tests run in parallel, in a folder
  // of the daemon's user, as the service's runtime directory is.
  void SetUp() override {
    DaemonTest::SetUp();
    std::filesystem::create_directory(dir / "session");
    std::filesystem::permissions(dir / "session", std::filesystem::perms::owner_all);
  }
  const std::string socket = (dir / "session" / "socket").string();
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
    changes.try_emplace("DUNECRAWL_SESSION_USER", user);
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

TEST_F(SessionAgent, NoOtherUserCanTakeTheSocketOrReachIt) {
  if (getuid() != 0) GTEST_SKIP() << "a process of another uid needs root to start it";
  // Before the daemon, as in its restart window.
  const Squatter squatter(socket);
  EXPECT_EQ(squatter.path_error(), EACCES);
  start_session_daemon();
  ASSERT_TRUE(daemon->out().wait_for("Connected to broker", 10s));
  CapturedProcess& stranger =
      start_agent({{"DUNECRAWL_DAEMON_USER", user}},
                  {find_program("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  const std::optional<std::size_t> kept_out = stranger.err().wait_for("connect to session socket", 15s);
  ASSERT_TRUE(kept_out) << stranger.err().tail(5);
  EXPECT_EQ(stranger.err().lines()[*kept_out].text, "connect to session socket " + socket + ": Permission denied");
  CapturedProcess& agent = start_agent({});
  ASSERT_TRUE(agent.out().wait_for("session agent: connected", 10s)) << agent.err().tail(5);

  // The next daemon takes the socket the last one left.
  start_session_daemon();
  ASSERT_TRUE(agent.out().wait_for_count("session agent: connected", 2, 15s)) << daemon->err().tail(5);
  EXPECT_EQ(stranger.out().find("session agent: connected"), std::nullopt);
  EXPECT_THAT(daemon->err().lines(), IsEmpty()) << "the daemon heard of the stranger";
}

TEST_F(SessionAgent, RefusedConnectionsAreReportedAtMostOnceASecond) {
  // The session user is another: every connection of the test's is refused.
  start_session_daemon({{"DUNECRAWL_SESSION_USER", "nobody"}});
  std::size_t connections = 0;
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline && connections == 0;) {
    if (const int fd = unix_connect(socket); fd >= 0) {
      close(fd);
      ++connections;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_EQ(connections, 1u) << "the daemon's session socket never appeared";
  for (const auto until = Clock::now() + 2500ms; Clock::now() < until; ++connections) close(unix_connect(socket));
  ASSERT_GT(connections, 100u);
  std::this_thread::sleep_for(1500ms);

  const std::vector<Line> lines = daemon->err().lines();
  ASSERT_FALSE(lines.empty());
  const std::string me = std::to_string(getuid());
  EXPECT_EQ(lines[0].text, "session socket: refused a session agent of uid " + me + " (expected uid " +
                               std::to_string(uid_of("nobody")) + ")");
  const std::regex more("session socket: refused ([0-9]+) more connections, the last of uid " + me);
  std::size_t said = 1;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch count;
    ASSERT_TRUE(std::regex_match(lines[i].text, count, more)) << lines[i].text;
    said += std::stoul(count[1]);
    // A second apart, less what the reading of the first may have lagged.
    EXPECT_GT(seconds_between(lines[i - 1].time, lines[i].time), 0.8);
  }
  EXPECT_EQ(said, connections);
  EXPECT_LE(lines.size(), 4u);
}

TEST_F(SessionAgent, TheAgentOpensOnlyAViewerUrlTheDaemonCouldHaveMade) {
  const std::filesystem::path browser = dir / "browser";
  const std::filesystem::path opened = dir / "viewer.args";
  write_script(browser, "printf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
  // The test stands in for the daemon, which would send none of these.
  const Fd listener(unix_listen(socket));
  CapturedProcess& agent = start_agent({{"DUNECRAWL_BROWSER", browser.string()}});
  const Fd daemon_side(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(daemon_side.get(), 0);
  const std::vector<std::string> refused = {
      "--renderer-cmd-prefix=reboot",
      "file:///etc/passwd?dev=x",
      "http://cams.example.org?dev=dunecrawl0004",
      "https://cams.example.org;reboot?dev=dunecrawl0004",
      "https://cams.example.org?dev=a b",
  };
  const std::string good = "https://cams.example.org:8443?dev=dunecrawl0004";
  std::string lines;
  for (const std::string& url : refused) lines += "viewer " + url + "\n";
  lines += "viewer " + good + "\n";
  ASSERT_EQ(send(daemon_side.get(), lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));

  // The agent takes the lines in order: once the good one has opened,
  // every other was turned down.
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline && !std::filesystem::exists(opened);)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(read_file(opened), good + "\n");
  EXPECT_EQ(agent.err().count("session agent: the viewer URL is not one the daemon makes: not opened"), refused.size())
      << agent.err().tail(10);
}

}  // namespace
}  // namespace e2e
