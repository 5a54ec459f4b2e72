// End-to-end fixture: a real mosquitto broker on a free loopback port,
// pseudo-terminals in place of the control and GPS ports, the real daemon
// binary with its standard output and standard error captured, and an MQTT
// client of the test's own.
//
// Threads: every part is created, driven and destroyed by the test's thread.
// The daemon's output readers, the control-port capture and the MQTT client's
// network loop run in threads of their own; each only appends to its part's
// log under that part's mutex, and the test reads copies of the logs. Every
// test owns its broker, port, pseudo-terminals and temporary folder, so tests
// run in parallel.
//
// Setup failures (a broker that does not come up, a pseudo-terminal that
// cannot be had) throw std::runtime_error, which fails the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The broker account of the tests, and the daemon's default device ID (its
// topic).
inline constexpr const char* broker_user = "rover";
inline constexpr const char* broker_password = "Zq7-e2e-pass";
inline constexpr const char* device_id = "dunecrawl0005";

double seconds_between(Clock::time_point from, Clock::time_point to);

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view text);
std::string read_file(const std::filesystem::path& path);
// Writes a /bin/sh script and makes it executable.
void write_script(const std::filesystem::path& path, std::string_view body);

// What the daemon prints for a command it drops in its start-up grace window.
inline constexpr std::string_view grace_mark = "正在处理过期消息";

// One line of a child's output and when it was read.
struct Line {
  std::string text;
  Clock::time_point time;
};

// The output of one stream, split into lines. Text after the last line feed
// is kept apart until its line ends; the grace mark, which has no line break
// of its own, is a line by itself.
class LineLog {
 public:
  void append(std::string_view bytes, Clock::time_point when);
  void close();

  std::vector<Line> lines() const;
  // Everything received, partial last line included.
  std::string text() const;
  // Index of the first line at or after `from` that contains `needle`.
  std::optional<std::size_t> find(std::string_view needle, std::size_t from = 0) const;
  std::optional<std::size_t> wait_for(std::string_view needle, Clock::duration timeout, std::size_t from = 0) const;
  // Waits until `count` lines contain `needle`; the index of the last of them.
  std::optional<std::size_t> wait_for_count(std::string_view needle, std::size_t count, Clock::duration timeout) const;
  std::size_t count(std::string_view needle) const;
  std::size_t size() const;
  std::optional<Clock::time_point> first_output() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;
  std::string all_;
  std::string partial_;
  std::optional<Clock::time_point> first_output_;
  bool closed_ = false;
};

// Spawns `argv` with exactly `env`, in `cwd`, with stdin from /dev/null and
// the given descriptors as stdout and stderr; no other descriptor is passed.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
            int stdout_fd, int stderr_fd, int stdin_fd = -1);
// Reaps `pid` if it ends within `timeout`; its wait status.
std::optional<int> wait_exit(pid_t pid, Clock::duration timeout);
// SIGTERM, then SIGKILL after a grace period; reaps the process.
int terminate(pid_t pid);

// `name` on PATH, or in the sbin folders where Debian keeps the broker.
std::string find_program(const std::string& name);

// A loopback port that nothing listens on right now, outside the kernel's
// range for outgoing connections.
int free_port();

// Reads a child's output pipe into `log` until the end of the file, or until
// `reaped` is set and the pipe has gone quiet (a child the program left
// behind may hold the pipe open); closes the pipe.
void read_lines(int fd, LineLog& log, const std::atomic<bool>& reaped);

// The trace lines of the command handlers after line `from`, at most
// `count`, without the lines that other threads print in between.
std::vector<std::string> handler_trace(const LineLog& out, std::size_t from, std::size_t count);

// A mosquitto broker with a password file, listening on 127.0.0.1 only.
class Broker {
 public:
  Broker(const TempDir& dir, std::string user, const std::string& password);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the broker and waits until it accepts connections. The first
  // start may move to another port if the chosen one was taken meanwhile;
  // later starts keep the port.
  void start();
  void stop();
  // Adds the account or changes its password; the running broker reads the
  // file again only when restarted.
  void set_password(const std::string& user, const std::string& password, bool new_file = false);
  int port() const { return port_; }
  std::string log() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path config_;
  std::filesystem::path log_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool started_once_ = false;
};

// A pseudo-terminal whose slave stands in for a serial port. The test keeps
// the slave open too, so the terminal never hangs up when the daemon's side
// closes or has not opened yet.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  // Writes all of `bytes` to the master, waiting for room as needed.
  void write(std::string_view bytes);

  // Reads, in a thread, whatever the daemon writes to the slave.
  void start_capture();
  std::string received() const;
  // The time each received byte was read.
  std::vector<Clock::time_point> received_times() const;
  // Waits until at least `count` bytes have been received.
  bool wait_for_bytes(std::size_t count, Clock::duration timeout) const;

 private:
  void capture_loop();

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::thread capture_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string bytes_;
  std::vector<Clock::time_point> times_;
};

// The daemon binary, started with exactly the environment given.
class Daemon {
 public:
  Daemon(const std::map<std::string, std::string>& env, const std::filesystem::path& cwd);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  const LineLog& out() const { return out_; }
  const LineLog& err() const { return err_; }
  Clock::time_point started() const { return started_; }

  // The exit status if the daemon ends within `timeout`.
  std::optional<int> wait_exit(Clock::duration timeout);
  bool exited() const { return status_.has_value(); }
  // Ends the daemon (if it still runs) and its readers; true when it was
  // still running.
  bool stop();

 private:
  pid_t pid_ = -1;
  Clock::time_point started_;
  std::optional<int> status_;
  // Set once the daemon is reaped: the readers then stop at the first pause.
  std::atomic<bool> status_reaped_{false};
  LineLog out_;
  LineLog err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// A received MQTT message.
struct Message {
  std::string topic;
  std::string payload;
  Clock::time_point time;
};

// An MQTT 5 client with user name and password, subscribed to `topic` on
// every connection. It does not receive its own publications (no-local).
class MqttClient {
 public:
  MqttClient(int port, const std::string& user, const std::string& password, std::string topic);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Waits until the subscription of the `count`-th connection is granted.
  bool wait_subscribed(int count, Clock::duration timeout) const;
  void publish(std::string_view payload);

  std::vector<Message> messages() const;
  // Index of the first message at or after `from` that satisfies `match`.
  std::optional<std::size_t> wait_message(const std::function<bool(const Message&)>& match, Clock::duration timeout,
                                          std::size_t from = 0) const;

 private:
  static void on_connect(mosquitto* client, void* self, int result);
  static void on_subscribe(mosquitto* client, void* self, int mid, int count, const int* granted);
  static void on_message(mosquitto* client, void* self, const mosquitto_message* message);

  mosquitto* client_ = nullptr;
  std::string topic_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int subscriptions_ = 0;
  std::vector<Message> messages_;
};

// Command documents as an operator's console sends them.
std::string pwm_command(int type, int mode, int val);
std::string pin_command(int pin, int val);
std::string plain_command(int code);

// A control frame as hexadecimal text ("AA 01 02 4B FE") and when its last
// byte was read.
struct Frame {
  std::string hex;
  Clock::time_point time;
};
std::vector<std::string> hex_of(const std::vector<Frame>& frames);
// The five stop frames of one watchdog burst, with `second_byte` ("01" for
// PWM type 1, "EE" for the pin layout) as their second byte.
std::vector<std::string> stop_burst(std::string_view second_byte);

// An NMEA sentence: "$", the body, "*", its checksum, CR LF.
std::string nmea(std::string_view body);

// The exact status document the daemon publishes.
std::string status_text(std::string_view ip, std::string_view lat, std::string_view lon, int flag);

// Children of `parent` that have ended and were not reaped.
std::vector<pid_t> zombie_children(pid_t parent);

// The fixture: a temporary folder, a running broker, the two ports (the
// control port captured), and on demand the daemon and an MQTT client.
class E2eTest : public ::testing::Test {
 protected:
  E2eTest();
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

  TempDir dir;
  Broker broker;
  Pty control;
  Pty gps;
  std::unique_ptr<Daemon> daemon;

 private:
  std::unique_ptr<MqttClient> mqtt_;
};

}  // namespace e2e
