/*
 * Runs the daemon between a real broker and captured terminals. Commands travel from the test's
 * client through the broker to the daemon, and their effects are read back from its output, the
 * control capture or the client's messages. The broker and the capture start with each test, the
 * daemon and the client only on demand; the helpers that read the daemon's output need
 * start_daemon() first. Stopping the daemon is also what checks its output.
 */
#include "testkit/gtest/daemon_test.h"

#include "testkit/error.h"

#include <cstdio>
#include <thread>

namespace testkit {

std::vector<std::string> hex_of(const std::vector<Frame>& frames) {
  std::vector<std::string> hex;
  hex.reserve(frames.size());
  for (const Frame& frame : frames) hex.push_back(frame.hex);
  return hex;
}

// dir is declared before broker, so the folder exists when the broker gets its path and outlives
// it.
DaemonTest::DaemonTest() : broker(dir.path(), {.accounts = {{broker_user, broker_password}}}) {}

void DaemonTest::SetUp() {
  broker.start();
  control.start_capture();
}

void DaemonTest::TearDown() {
  // Goes first so that a failure its checks add also brings out the broker's log, and so that the
  // daemon does not lose its broker while still running.
  stop_daemon();
  mqtt_.reset();
  if (HasFailure()) std::fprintf(stderr, "broker log (last part):\n%s\n", broker.log_tail().c_str());
  broker.stop();
}

std::map<std::string, std::string> DaemonTest::daemon_env() const {
  return daemon_environment({broker.port(), broker_user, broker_password, control.path(), gps.path()});
}

Daemon& DaemonTest::start_daemon(const std::map<std::string, std::optional<std::string>>& changes) {
  // This releases the earlier Daemon, so references from previous calls end here.
  stop_daemon();
  std::map<std::string, std::string> env = daemon_env();
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  daemon = testkit::start_daemon(env, dir.path());
  return *daemon;
}

void DaemonTest::stop_daemon() {
  if (!daemon) return;
  // Asked before stop(), to tell an exit the test had already seen from one nobody noticed: only
  // when both values are false did the daemon end unexpectedly.
  const bool seen_exit = daemon->exited();
  const bool was_running = daemon->stop();
  if (!seen_exit && !was_running) ADD_FAILURE() << "the daemon ended before the test stopped it";
  const std::string out = daemon->out().text();
  const std::string err = daemon->err().text();
  // EXPECT, not ASSERT: a failed check must not skip the printing and the reset below.
  EXPECT_EQ(out.find(broker_password), std::string::npos) << "the password shows on standard output";
  EXPECT_EQ(err.find(broker_password), std::string::npos) << "the password shows on standard error";
  for (const char* report : {"Sanitizer", "runtime error:"})
    EXPECT_EQ(err.find(report), std::string::npos) << "sanitizer report from the daemon:\n" << err;
  if (HasFailure()) {
    std::fprintf(stderr, "daemon standard output (last lines):\n%s", daemon->out().tail(60).c_str());
    std::fprintf(stderr, "daemon standard error (last lines):\n%s", daemon->err().tail(30).c_str());
  }
  daemon.reset();
}

MqttClient& DaemonTest::mqtt() {
  if (!mqtt_) {
    mqtt_ = std::make_unique<MqttClient>(broker.port(), broker_user, broker_password, device_id);
    if (!mqtt_->wait_subscribed(1, 10s)) fail("the test client's subscription was not granted");
  }
  return *mqtt_;
}

void DaemonTest::wait_until_commands_are_taken() {
  if (!daemon) fail("no daemon");
  // Connects the client now, so that the first publish() does not spend its time on connecting and
  // subscribing.
  mqtt();
  if (!daemon->out().wait_for("Connected to broker", 20s)) fail("the daemon did not connect to the broker");
  wait_for_grace_end(daemon->out());
}

std::size_t DaemonTest::command_and_wait(std::string_view command, std::string_view trace) {
  // Marked before publishing: an equal trace from an earlier command is passed over, and a quick
  // answer is not missed.
  const std::size_t from = daemon->out().size();
  publish(command);
  const std::optional<std::size_t> line = daemon->out().wait_for(trace, 10s, from);
  if (!line) fail("no \"" + std::string(trace) + "\" after the command " + std::string(command));
  return *line;
}

std::vector<Frame> DaemonTest::control_frames() const {
  // Bytes are copied before times because the capture goes on: times may then cover more bytes
  // than the copy, not fewer.
  const std::string bytes = control.received();
  const std::vector<Clock::time_point> times = control.received_times();
  std::vector<Frame> frames;
  const std::vector<std::string> pieces = frames_of(bytes);
  // Piece i ends at byte (i + 1) * frame_size - 1, so piece 0 takes the time at frame_size - 1;
  // the minimum keeps a short last piece within the bytes copied.
  for (std::size_t i = 0; i < pieces.size(); ++i)
    frames.push_back({pieces[i], times[std::min(bytes.size(), (i + 1) * frame_size) - 1]});
  return frames;
}

bool DaemonTest::wait_for_frames(std::size_t count, Clock::duration timeout) const {
  // Counts bytes only, so stray ones count towards a frame.
  return control.wait_for_bytes(count * frame_size, timeout);
}

std::string DaemonTest::daemon_ip() const {
  const std::optional<std::size_t> line = daemon->out().wait_for("ip:", 10s);
  if (!line) fail("no \"ip:\" line");
  const std::string text = daemon->out().lines()[*line].text;
  return text.substr(text.find("ip:") + 3);
}

// To find the next equal message, pass the last index plus one: after a match at 4, search from 5.
std::optional<std::size_t> DaemonTest::wait_status(std::string_view text, Clock::duration timeout, std::size_t from) {
  return mqtt().wait_message([&](const Message& message) { return message.payload == text; }, timeout, from);
}

}  // namespace testkit
