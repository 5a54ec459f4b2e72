// The broker link's guards against the far side: messages far larger than
// any command, and a broker that takes the connection but never answers it.
#include "faults_support.h"

#include "testkit/error.h"
#include "testkit/service_manager.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>

namespace faults {
namespace {

// Peak resident memory of a process (VmHWM), in KiB.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  fail("no VmHWM for process " + std::to_string(pid));
}

class OversizedMessages : public FaultTest {};

TEST_F(OversizedMessages, NeverReachTheDaemonsMemoryAndTheNextCommandStillGivesItsFrame) {
  // The broker takes any size: only the daemon's own limit protects it.
  start_daemon();
  wait_until_commands_are_taken();
  // A reconnection must carry the limit as well.
  broker.stop(SIGKILL);
  broker.start();
  ASSERT_TRUE(daemon->out().wait_for_count("Connected to broker", 2, 30s));
  ASSERT_TRUE(mqtt().wait_subscribed(2, 30s));
  command_and_wait(pwm_command(3, 9, 9), "gvalTemp:9");
  const long idle = peak_rss_kib(daemon->pid());

  const std::size_t err_from = daemon->err().size();
  publish(std::string(100'000'000, '{'));
  publish(std::string(65'537, 'x'));
  // Hostile ones that fit: junk a little under the limit, again and again.
  constexpr int junk_count = 40;
  for (int i = 0; i < junk_count; ++i) publish(std::string(60'000, static_cast<char>('a' + i % 26)));
  // The broker sends each message on in order: the command comes after them.
  const std::size_t from = daemon->out().size();
  publish(pwm_command(1, 2, 100));
  ASSERT_TRUE(daemon->out().wait_for("gvalTemp:75", 60s, from)) << "the command after the big ones was lost";
  ASSERT_TRUE(wait_for_frames(2, 10s));
  EXPECT_EQ(control_frames()[1].hex, "AA 01 02 4B FE");

  const long peak = peak_rss_kib(daemon->pid());
  std::printf("peak RSS: %ld KiB idle, %ld KiB after the oversized messages\n", idle, peak);
  // A sanitizer's own bookkeeping (ASan's quarantine of freed blocks) grows
  // with every message, big or not.
  if (!daemon_is_sanitized()) {
    EXPECT_LE(peak - idle, 1024);
  }

  // Each junk message gets its parse error, quoting only the start of it.
  // The errors come on the other pipe, which is read on its own.
  EXPECT_TRUE(daemon->err().wait_for_count("Error before: [", junk_count, 10s));
  const std::vector<Line> errors = daemon->err().lines();
  int quoted = 0;
  for (std::size_t i = err_from; i < errors.size(); ++i) {
    if (!errors[i].text.starts_with("Error before: [")) {
      continue;
    }
    ++quoted;
    EXPECT_LE(errors[i].text.size(), std::string_view("Error before: []").size() + 40) << errors[i].text.substr(0, 80);
  }
  EXPECT_EQ(quoted, junk_count);
}

// A broker that is not there: takes TCP connections on a loopback port and
// never says a word on them.
class SilentListener {
 public:
  explicit SilentListener(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) fail_errno("socket");
    const int on = 1;
    // The broker that had the port a moment ago left connections behind.
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail_errno("SO_REUSEADDR");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail_errno("bind");
    if (listen(fd_, 8) != 0) fail_errno("listen");
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~SilentListener() { close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // Stops listening and closes every connection it took.
  void close() {
    if (!accepter_.joinable()) return;
    stopping_ = true;
    accepter_.join();
    ::close(fd_);
    for (const int connection : connections_) ::close(connection);
  }
  // When each connection was taken.
  std::vector<Clock::time_point> accepted() const {
    const std::lock_guard lock(mutex_);
    return times_;
  }
  bool wait_for_connections(std::size_t count, Clock::duration timeout) const {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
      if (accepted().size() >= count) return true;
    return false;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, 50) <= 0) continue;
      const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      const std::lock_guard lock(mutex_);
      connections_.push_back(connection);
      times_.push_back(Clock::now());
    }
  }

  int fd_;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<Clock::time_point> times_;
};

class LinkLiveness : public FaultTest {};

TEST_F(LinkLiveness, ABrokerThatNeverAnswersIsDroppedAndRetriedUntilARealOneAnswers) {
  constexpr int timeout_seconds = 2;
  const int port = broker.port();
  broker.stop();
  SilentListener silent(port);
  ManagerSocket manager(dir / "notify");
  // Waits drawn from up to 1 s, then up to 2 s.
  start_daemon({{"DUNECRAWL_BROKER_CONNECT_TIMEOUT", std::to_string(timeout_seconds)},
                {"DUNECRAWL_BROKER_BACKOFF_BASE", "1000"},
                {"DUNECRAWL_BROKER_BACKOFF_CAP", "2000"},
                {"DUNECRAWL_BROKER_KEEP_ALIVE", "20"},
                {"NOTIFY_SOCKET", manager.path().string()}});
  // Ready once the first attempt was made, answered or not.
  const std::optional<Message> ready = manager.next(5s);
  ASSERT_TRUE(ready) << "no READY=1";
  EXPECT_EQ(ready->payload, "READY=1");

  // Each attempt lasts the connect timeout, and the pause after it is drawn
  // from a bound that grows: 1 s, then 2 s.
  ASSERT_TRUE(silent.wait_for_connections(3, 20s));
  const std::vector<Clock::time_point> attempts = silent.accepted();
  const double first_gap = seconds_between(attempts[0], attempts[1]);
  const double second_gap = seconds_between(attempts[1], attempts[2]);
  std::printf("attempts on the silent broker %.2f s and %.2f s apart\n", first_gap, second_gap);
  EXPECT_GT(first_gap, timeout_seconds - 0.1);
  EXPECT_LT(first_gap, timeout_seconds + 1 + 0.5);
  EXPECT_GT(second_gap, timeout_seconds - 0.1);
  EXPECT_LT(second_gap, timeout_seconds + 2 + 0.5);
  EXPECT_EQ(daemon->err().count("Failed to connect to broker: no answer within 2 s"), 2u);
  // Waiting, on the broker or before the next attempt, costs next to nothing.
  const double cpu = cpu_seconds(daemon->pid());
  std::printf("daemon CPU over its first three attempts: %.3f s\n", cpu);
  EXPECT_LT(cpu, 0.5);

  // The real broker on the same port: taken at the next attempt, after at
  // most this attempt's timeout and the next pause of at most 2 s.
  silent.close();
  const auto back = Clock::now();
  broker.start();
  const std::optional<std::size_t> connected = daemon->out().wait_for("Connected to broker", 20s);
  ASSERT_TRUE(connected);
  const double reconnect = seconds_between(back, daemon->out().lines()[*connected].time);
  std::printf("connected %.2f s after the real broker came up\n", reconnect);
  EXPECT_LT(reconnect, timeout_seconds + 2 + 1.0);
  EXPECT_TRUE(broker.client_with_keep_alive(20, 5s)) << "the keep-alive setting did not reach the broker";
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  ASSERT_TRUE(wait_for_frames(1, 10s));
  EXPECT_EQ(control_frames()[0].hex, "AA 01 02 4B FE");
}

TEST_F(LinkLiveness, TheServiceManagerHearsReadyThenWatchdogAtHalfItsPeriod) {
  ManagerSocket manager(dir / "notify");
  start_daemon({{"NOTIFY_SOCKET", manager.path().string()}, {"WATCHDOG_USEC", "1000000"}});
  const std::optional<Message> ready = manager.next(10s);
  ASSERT_TRUE(ready) << "no READY=1";
  EXPECT_EQ(ready->payload, "READY=1");

  std::vector<Message> pings;
  for (const auto until = Clock::now() + 3s; Clock::now() < until;)
    if (std::optional<Message> message = manager.next(1s)) pings.push_back(*message);
  ASSERT_GE(pings.size(), 5u);
  for (std::size_t i = 0; i < pings.size(); ++i) {
    EXPECT_EQ(pings[i].payload, "WATCHDOG=1") << i;
    if (i == 0) continue;
    const double gap = seconds_between(pings[i - 1].time, pings[i].time);
    EXPECT_GT(gap, 0.45) << i;
    EXPECT_LT(gap, 0.65) << i;
  }
  // The link's state comes apart from them, as systemd shows it.
  const std::string node = "127.0.0.1:" + std::to_string(broker.port());
  EXPECT_TRUE(manager.wait_status("broker: connected to " + node + " from 127.0.0.1", 5s));

  broker.stop(SIGKILL);
  const std::optional<Message> lost = manager.wait_status("lost: ", 10s);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->payload, "broker: not connected; lost: The connection was lost.");
  // One error line for the loss, whatever the attempts after it say.
  EXPECT_TRUE(daemon->err().wait_for("Failed to connect to broker", 10s));
  EXPECT_EQ(daemon->err().count("Connection to broker lost: The connection was lost."), 1u) << daemon->err().tail(5);
}

}  // namespace
}  // namespace faults
