// dunecrawl-rig: the rig as a program, for scripts and for the browser
// tests of the web console. It starts a private broker with a generated
// account, two pseudo-terminals for the serial ports and the daemon, then
// reports on standard output, one JSON object a line, and takes commands on
// standard input, one a line.
//
// Threads: the main thread runs the command loop and prints every event but
// the frames; the control terminal's capture thread prints those. Printing
// goes through one mutex, so lines never mix.
#include "testkit/broker.h"
#include "testkit/clock.h"
#include "testkit/daemon.h"
#include "testkit/error.h"
#include "testkit/files.h"
#include "testkit/pty.h"
#include "testkit/wire.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

using namespace testkit;

constexpr const char* usage =
    "usage: dunecrawl-rig [--daemon PATH] [--websockets DIR] [--device ID] [--no-daemon]\n"
    "Runs a private broker, two pseudo-terminals and the daemon; events as JSON lines on\n"
    "standard output, commands on standard input (stop-daemon, kill-daemon, start-daemon,\n"
    "gps TEXT, quit).\n";

struct Options {
  std::filesystem::path daemon = built_daemon();
  std::optional<std::filesystem::path> websockets;
  std::string device = default_device_id;
  bool no_daemon = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-daemon") {
      o.no_daemon = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (arg == "--daemon") {
      o.daemon = std::filesystem::absolute(value);
    } else if (arg == "--websockets") {
      o.websockets = std::filesystem::absolute(value);
    } else if (arg == "--device") {
      o.device = value;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// A JSON string literal of `text`.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      std::array<char, 8> escape{};
      std::snprintf(escape.data(), escape.size(), "\\u%04x", byte);
      out += escape.data();
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Standard output, one event a line, from any thread.
class Events {
 public:
  void print(const std::string& json) {
    const std::lock_guard lock(mutex_);
    std::fputs((json + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  void error(std::string_view text) { print(R"({"event":"error","text":)" + json_string(text) + "}"); }

 private:
  std::mutex mutex_;
};

std::string random_hex(std::size_t bytes) {
  std::random_device source;
  std::string raw;
  for (std::size_t i = 0; i < bytes; ++i) raw += static_cast<char>(source() & 0xFF);
  std::string text = hex(raw);
  std::erase(text, ' ');
  return text;
}

// A wait status as a shell reports it: the exit code, or 128 + the signal.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The broker, the terminals and the daemon of one run.
class Rig {
 public:
  explicit Rig(const Options& options)
      : options_(options),
        user_("rig-" + random_hex(3)),
        password_(random_hex(12)),
        broker_(dir_.path(), broker_config(options, user_, password_)) {
    broker_.start();
    // The password reaches the daemon in a file of our folder: never in an
    // argument list, nor in its environment.
    write_file(dir_ / "broker-password", password_ + "\n");
    write_script(dir_ / "viewer", "exit 0\n");
    write_script(dir_ / "recam.sh", "exit 0\n");
    control_.start_capture([this](std::string_view bytes, Clock::time_point when) { report_bytes(bytes, when); });
  }

  // Starts the daemon and prints the ready line once it takes commands.
  void start_daemon() {
    if (!options_.no_daemon) {
      if (daemon_ && daemon_->running()) fail("the daemon is running already");
      daemon_ = testkit::start_daemon(daemon_env(), dir_.path(), options_.daemon);
      exit_reported_ = false;
      if (!daemon_->out().wait_for("Connected to broker", 30s)) fail("the daemon did not connect to the broker");
      wait_for_grace_end(daemon_->out());
    }
    events_.print(ready_line());
  }

  void stop_daemon(int signal) {
    if (!daemon_ || !daemon_->running()) fail("the daemon is not running");
    kill(daemon_->pid(), signal);
    daemon_->wait_exit(10s);
    daemon_->stop();
    report_exit();
  }

  // Prints the daemon's end once, when it has ended.
  void report_exit() {
    if (!daemon_ || exit_reported_ || daemon_->running()) return;
    exit_reported_ = true;
    events_.print(R"({"event":"daemon","state":"exited","status":)" +
                  std::to_string(exit_code(daemon_->status().value_or(0))) + "}");
  }

  void gps(std::string_view text) { gps_.write(std::string(text) + "\r\n"); }

  Events& events() { return events_; }

  ~Rig() {
    daemon_.reset();
    control_.hang_up();
  }

 private:
  static BrokerConfig broker_config(const Options& options, const std::string& user, const std::string& password) {
    BrokerConfig config;
    config.accounts = {{user, password}};
    config.websockets_http_dir = options.websockets;
    return config;
  }

  std::map<std::string, std::string> daemon_env() const {
    std::map<std::string, std::string> env =
        daemon_environment({broker_.port(), user_, password_, control_.path(), gps_.path()});
    env.erase("DUNECRAWL_BROKER_PASSWORD");
    env["DUNECRAWL_BROKER_PASSWORD_FILE"] = (dir_ / "broker-password").string();
    env["DUNECRAWL_DEVICE_ID"] = options_.device;
    env["DUNECRAWL_BROWSER"] = (dir_ / "viewer").string();
    env["DUNECRAWL_REFRESH_SCRIPT"] = (dir_ / "recam.sh").string();
    return env;
  }

  std::string ready_line() const {
    return R"({"event":"ready","tcp_port":)" + std::to_string(broker_.port()) + R"(,"ws_port":)" +
           std::to_string(broker_.websockets_port()) + R"(,"user":)" + json_string(user_) + R"(,"password":)" +
           json_string(password_) + R"(,"device":)" + json_string(options_.device) + R"(,"daemon_pid":)" +
           std::to_string(daemon_ ? daemon_->pid() : 0) + R"(,"control_port":)" + json_string(control_.path()) +
           R"(,"gps_port":)" + json_string(gps_.path()) + "}";
  }

  // On the capture thread: every whole frame and every run of other bytes.
  void report_bytes(std::string_view bytes, Clock::time_point when) {
    for (const Token& token : splitter_.feed(bytes, monotonic_seconds(when))) {
      const char* kind = token.kind == Token::Kind::frame ? "frame" : "garbage";
      std::array<char, 32> time{};
      std::snprintf(time.data(), time.size(), "%.6f", token.end);
      events_.print(std::string(R"({"event":")") + kind + R"(","t":)" + time.data() + R"(,"hex":)" +
                    json_string(hex(token.bytes)) + "}");
    }
  }

  Options options_;
  Events events_;
  TempDir dir_{"dunecrawl-rig"};
  std::string user_;
  std::string password_;
  Broker broker_;
  Pty control_;
  Pty gps_;
  FrameSplitter splitter_;  // capture thread only
  std::unique_ptr<Daemon> daemon_;
  bool exit_reported_ = false;
};

// The signals that end the run, taken through a descriptor so that the
// command loop sees them and cleans up.
int open_signal_fd() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) fail_errno("sigprocmask");
  const int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) fail_errno("signalfd");
  return fd;
}

// One command; false for quit.
bool run_command(Rig& rig, const std::string& line) {
  if (line == "quit") return false;
  if (line == "stop-daemon") {
    rig.stop_daemon(SIGTERM);
  } else if (line == "kill-daemon") {
    rig.stop_daemon(SIGKILL);
  } else if (line == "start-daemon") {
    rig.start_daemon();
  } else if (line.starts_with("gps ")) {
    rig.gps(std::string_view(line).substr(4));
  } else if (!line.empty()) {
    fail("unknown command: " + line);
  }
  return true;
}

// Commands from standard input until quit, its end or a signal.
void command_loop(Rig& rig, int signal_fd) {
  std::string pending;
  for (;;) {
    std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) fail_errno("poll");
    rig.report_exit();
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    std::array<char, 4096> buffer{};
    const ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      try {
        if (!run_command(rig, line)) return;
      } catch (const std::exception& e) {
        rig.events().error(e.what());
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(usage, stderr);
    return 2;
  }
  // A reader of our output that goes away must not stop us before we have
  // cleaned up; we then see the end of our input or a signal.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Rig> rig;
  try {
    const int signal_fd = open_signal_fd();
    rig = std::make_unique<Rig>(*options);
    rig->start_daemon();
    command_loop(*rig, signal_fd);
    return 0;
  } catch (const std::exception& e) {
    Events fallback;
    (rig ? rig->events() : fallback).error(e.what());
    return 1;
  }
}
