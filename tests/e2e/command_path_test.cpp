// Command documents from the broker to bytes on the control port: the frames
// of the motion commands, a backlog that arrives at once, retained messages,
// the start-up grace window, the stop watchdog and a port that is missing.
#include "testkit/gtest/daemon_test.h"

#include <gmock/gmock.h>

#include <signal.h>

#include <algorithm>

namespace e2e {
using namespace testkit;
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class CommandPath : public DaemonTest {};
class Watchdog : public DaemonTest {};
class ControlBoard : public DaemonTest {};

struct MotionCase {
  std::string command;
  std::string code_line;
  std::vector<std::string> trace;
  std::string frame;
};

TEST_F(CommandPath, MotionCommandsReachTheBoardAsExactFrames) {
  // Ordered so that the watchdog stays quiet: PWM type 3 (the type byte of
  // 259 too) keeps it from tripping, and the type-1 cases come first and
  // last.
  const std::vector<MotionCase> cases = {
      {pwm_command(1, 2, 100), "message_type: 3", {"gtypeTemp:1", "gmodeTemp:2", "gvalTemp:75"}, "AA 01 02 4B FE"},
      {pwm_command(3, 1, 100), "message_type: 3", {"gtypeTemp:3", "gmodeTemp:1", "gvalTemp:100"}, "AA 03 01 64 FE"},
      {pin_command(7, 1), "message_type: 4", {"gpinTemp:7", "gvalTemp:1"}, "AA EE 07 01 FE"},
      {pin_command(300, 257), "message_type: 4", {"gpinTemp:44", "gvalTemp:1"}, "AA EE 2C 01 FE"},
      {pwm_command(259, 4, 200), "message_type: 3", {"gtypeTemp:3", "gmodeTemp:4", "gvalTemp:200"}, "AA 03 04 C8 FE"},
  };
  start_daemon();
  wait_until_commands_are_taken();
  EXPECT_THAT(control_frames(), IsEmpty()) << "frames before any motion command";

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const MotionCase& c = cases[i];
    SCOPED_TRACE(c.command);
    const std::size_t from = daemon->out().size();
    publish(c.command);
    ASSERT_TRUE(wait_for_frames(i + 1, 10s));
    const std::optional<std::size_t> code_line = daemon->out().wait_for(c.code_line, 5s, from);
    ASSERT_TRUE(code_line);
    ASSERT_TRUE(daemon->out().wait_for(c.trace.back(), 5s, *code_line));
    EXPECT_EQ(handler_trace(daemon->out(), *code_line, c.trace.size()), c.trace);
    EXPECT_EQ(control_frames()[i].hex, c.frame);
  }

  // Documents that are dropped write nothing: the next frame on the port is
  // that of the command after them.
  const std::size_t from = daemon->out().size();
  publish("this is not JSON");
  ASSERT_TRUE(daemon->err().wait_for("Error before: [", 10s));
  publish(R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":2},"pin_setctrl":null}})");
  const std::optional<std::size_t> missing_val = daemon->err().wait_for("\"val\"", 10s);
  ASSERT_TRUE(missing_val);
  EXPECT_NE(daemon->err().lines()[*missing_val].text.find("pwm_ctrl"), std::string::npos);
  publish(R"({"head":{"message_type":4},"body":{"pwm_ctrl":null,"pin_setctrl":{"val":1}}})");
  const std::optional<std::size_t> missing_pin = daemon->err().wait_for("\"pin\"", 10s);
  ASSERT_TRUE(missing_pin);
  EXPECT_NE(daemon->err().lines()[*missing_pin].text.find("pin_setctrl"), std::string::npos);
  publish(plain_command(7));
  ASSERT_TRUE(daemon->out().wait_for("message_type: 7", 10s, from));

  command_and_wait(pwm_command(1, 2, -100), "gvalTemp:181");
  ASSERT_TRUE(wait_for_frames(cases.size() + 1, 10s));
  const std::vector<Frame> frames = control_frames();
  ASSERT_EQ(frames.size(), cases.size() + 1);
  EXPECT_EQ(frames.back().hex, "AA 01 02 B5 FE");
}

// A backlog that reaches the daemon at once, as a link that comes back
// delivers it: here the daemon is stopped while the operator drives on two
// channels and sends two code 0s among the commands.
TEST_F(CommandPath, ABacklogLeavesTheNewestCommandPerChannelAndEveryCode0) {
  start_daemon();
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  ASSERT_TRUE(wait_for_frames(1, 10s));

  ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
  int commands = 0;
  const auto pairs = [&](int count) {
    for (int i = 0; i < count; ++i, commands += 2) {
      publish(pwm_command(1, 1, 10 + commands));
      publish(pwm_command(1, 2, 11 + commands));
    }
  };
  pairs(20);
  publish(plain_command(0));
  pairs(20);
  publish(plain_command(0));
  pairs(10);
  // Time for the broker to hand all of it to the daemon's socket.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(kill(daemon->pid(), SIGCONT), 0);

  ASSERT_TRUE(daemon->out().wait_for_count("message_type: ", 1 + commands + 2, 10s));
  ASSERT_TRUE(wait_for_frames(1 + 8 + 2, 10s));
  std::this_thread::sleep_for(500ms);
  const std::vector<std::string> stops = {"AA 01 01 00 FE", "AA 01 02 00 FE", "AA 01 03 00 FE", "AA 01 04 00 FE"};
  std::vector<std::string> expected = {"AA 01 02 4B FE"};
  for (int code_0 = 0; code_0 < 2; ++code_0) expected.insert(expected.end(), stops.begin(), stops.end());
  expected.push_back(pwm_frame(1, 1, (10 + commands - 2) * 3 / 4));
  expected.push_back(pwm_frame(1, 2, (11 + commands - 2) * 3 / 4));
  // The watchdog may have tripped since: only the frames before its burst.
  const std::vector<std::string> frames = hex_of(control_frames());
  ASSERT_GE(frames.size(), expected.size());
  EXPECT_THAT(std::vector(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              ElementsAreArray(expected));
  EXPECT_EQ(daemon->out().count("skipped "), 1u) << "one line for the backlog";
  EXPECT_TRUE(
      daemon->out().find("skipped " + std::to_string(commands - 2) + " superseded commands on channels 01 01, 01 02"))
      << daemon->out().tail(20);
}

// A broker that keeps its retained messages across a restart.
class RetainedMessage : public DaemonTest {
 protected:
  RetainedMessage() {
    broker.config().extra = {"persistence true", "persistence_location " + (dir.path() / "").string()};
  }
};

TEST_F(RetainedMessage, IsNeverACommandAndIsReportedOncePerConnection) {
  start_daemon();
  wait_until_commands_are_taken();
  // Published live, it reaches the daemon as any command: PWM type 3 keeps
  // the watchdog quiet, so that every frame is a command's.
  mqtt().publish_retained(pwm_command(3, 1, 100));
  ASSERT_TRUE(wait_for_frames(1, 10s));

  // After each reconnection the broker hands the new subscription its copy.
  const std::string line = std::string("Ignored a retained message on ") + device_id + ": not a command";
  for (std::size_t restart = 1; restart <= 2; ++restart) {
    broker.stop();
    broker.start();
    ASSERT_TRUE(daemon->out().wait_for_count("Connected to broker", 1 + restart, 30s));
    ASSERT_TRUE(daemon->err().wait_for_count(line, restart, 10s)) << daemon->err().text();
  }
  std::this_thread::sleep_for(1s);
  EXPECT_THAT(hex_of(control_frames()), ElementsAreArray({"AA 03 01 64 FE"}));
  EXPECT_EQ(daemon->err().count("retained"), 2u) << daemon->err().text();
  EXPECT_EQ(daemon->out().count("message_type: 3"), 1u);
}

TEST_F(CommandPath, CommandsInTheGraceWindowAreDropped) {
  constexpr std::size_t commands = 10;
  start_daemon();
  mqtt();
  ASSERT_TRUE(daemon->out().wait_for("Connected to broker", 20s));
  // Give the daemon's subscription a moment to reach the broker.
  std::this_thread::sleep_for(300ms);
  for (std::size_t i = 0; i < commands; ++i) publish(pwm_command(1, 2, 100));

  // The daemon also receives its own status documents, at most three of them
  // in the window, so at least seven of these marks are for our commands.
  EXPECT_TRUE(daemon->out().wait_for_count(grace_mark, commands, 10s));

  // Nothing of them comes later either, and the next command is taken.
  wait_until_commands_are_taken();
  EXPECT_FALSE(daemon->out().find("message_type:"));
  EXPECT_THAT(control_frames(), IsEmpty());
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  ASSERT_TRUE(wait_for_frames(1, 10s));
  EXPECT_EQ(control_frames()[0].hex, "AA 01 02 4B FE");
}

TEST_F(Watchdog, SendsStopFramesInTheLayoutOfTheLastMotionCommand) {
  start_daemon();
  wait_until_commands_are_taken();
  // By now the watchdog has tripped, yet nothing may reach the board before
  // the first motion command.
  EXPECT_THAT(control_frames(), IsEmpty());

  publish(pwm_command(1, 2, 100));
  constexpr std::size_t bursts = 8;
  ASSERT_TRUE(wait_for_frames(1 + 5 * bursts, 15s));
  std::vector<Frame> frames = control_frames();
  EXPECT_EQ(frames[0].hex, "AA 01 02 4B FE");
  std::vector<double> periods;
  for (std::size_t b = 0; b < bursts; ++b) {
    const auto first = frames.begin() + static_cast<std::ptrdiff_t>(1 + 5 * b);
    EXPECT_THAT(hex_of({first, first + 5}), ElementsAreArray(stop_burst("01"))) << "burst " << b;
    if (b > 0) periods.push_back(seconds_between((first - 5)->time, first->time));
  }
  expect_trip_on_schedule(seconds_between(frames[0].time, frames[1].time));
  EXPECT_GT(median(periods), burst_period_shortest);
  EXPECT_LT(median(periods), burst_period_longest);

  // A pin command ends the bursts; the next ones come in its layout.
  const std::vector<std::string> pin_stop = stop_burst("EE");
  const auto is_pin_stop = [&](const Frame& f) { return std::ranges::count(pin_stop, f.hex) > 0; };
  publish(pin_command(7, 1));
  std::vector<Frame> tail;  // from the pin command's frame on
  for (const auto deadline = Clock::now() + 15s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    frames = control_frames();
    tail.assign(std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.hex == "AA EE 07 01 FE"; }),
                frames.end());
    if (std::count_if(tail.begin(), tail.end(), is_pin_stop) >= 10) break;
  }
  ASSERT_FALSE(tail.empty()) << "no frame for the pin command";
  // A burst that was under way when the command came may finish after it.
  auto next = tail.begin() + 1;
  while (next != tail.end() && next->hex.starts_with("AA 01 0") && seconds_between(tail[0].time, next->time) < 0.5)
    ++next;
  ASSERT_GE(tail.end() - next, 10);
  expect_trip_on_schedule(seconds_between(tail[0].time, next->time));
  EXPECT_THAT(hex_of({next, next + 5}), ElementsAreArray(pin_stop));
  EXPECT_THAT(hex_of({next + 5, next + 10}), ElementsAreArray(pin_stop));
}

TEST_F(Watchdog, NeverTripsUnderPwmType3) {
  start_daemon();
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(3, 1, 50), "gvalTemp:50");
  ASSERT_TRUE(wait_for_frames(1, 10s));
  // Well past the point where the watchdog would trip on any other type.
  std::this_thread::sleep_for(4500ms);
  EXPECT_THAT(hex_of(control_frames()), ElementsAreArray({"AA 03 01 32 FE"}));
}

TEST_F(Watchdog, KeepsSendingAfterACameraRefresh) {
  write_script(dir / "recam.sh", "exit 0\n");
  start_daemon({{"DUNECRAWL_REFRESH_SCRIPT", (dir / "recam.sh").string()}});
  wait_until_commands_are_taken();
  publish(pwm_command(1, 2, 100));
  ASSERT_TRUE(wait_for_frames(1, 10s));
  // Well into the watchdog's count, so that a refresh that reset it would
  // move the first burst a second later.
  std::this_thread::sleep_for(1s);
  publish(plain_command(2));
  ASSERT_TRUE(daemon->out().wait_for("recam", 10s));
  ASSERT_TRUE(wait_for_frames(11, 15s));
  const std::vector<Frame> frames = control_frames();
  EXPECT_EQ(frames[0].hex, "AA 01 02 4B FE");
  EXPECT_THAT(hex_of({frames.begin() + 1, frames.begin() + 6}), ElementsAreArray(stop_burst("01")));
  EXPECT_THAT(hex_of({frames.begin() + 6, frames.begin() + 11}), ElementsAreArray(stop_burst("01")));
  // The refresh command did not reset the watchdog: it trips on the
  // schedule of the PWM command.
  expect_trip_on_schedule(seconds_between(frames[0].time, frames[1].time));
}

TEST_F(Watchdog, TripsAfterTheOperatorDisconnectStoppedFourChannels) {
  start_daemon();
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(2, 5, 40), "gvalTemp:30");
  const std::size_t from = daemon->out().size();
  publish(plain_command(0));
  const std::optional<std::size_t> closing = daemon->out().wait_for("已断开连接", 10s, from);
  ASSERT_TRUE(closing);
  const std::optional<std::size_t> code_line = daemon->out().find("message_type: 0", from);
  ASSERT_TRUE(code_line);
  EXPECT_THAT(
      handler_trace(daemon->out(), *code_line, 12),
      ElementsAreArray({"gtypeTemp:2", "gmodeTemp:1", "gvalTemp:0", "gtypeTemp:2", "gmodeTemp:2", "gvalTemp:0",
                        "gtypeTemp:2", "gmodeTemp:3", "gvalTemp:0", "gtypeTemp:2", "gmodeTemp:4", "gvalTemp:0"}));

  ASSERT_TRUE(wait_for_frames(10, 15s));
  const std::vector<Frame> frames = control_frames();
  EXPECT_THAT(
      hex_of({frames.begin(), frames.begin() + 5}),
      ElementsAreArray({"AA 02 05 1E FE", "AA 02 01 00 FE", "AA 02 02 00 FE", "AA 02 03 00 FE", "AA 02 04 00 FE"}));
  EXPECT_THAT(hex_of({frames.begin() + 5, frames.begin() + 10}), ElementsAreArray(stop_burst("02")));
  // Code 0 reset the watchdog: it trips about 2.1 s after it.
  expect_trip_on_schedule(seconds_between(frames[4].time, frames[5].time));
}

TEST_F(ControlBoard, BytesItSendsAreTracedUntranslated) {
  start_daemon();
  ASSERT_TRUE(daemon->out().wait_for("serial_usart 1 start", 10s));
  // Each poll traces its count, then four bytes on lines of their own.
  std::size_t polls = 0;
  const auto traced = [&](std::string_view count, const std::vector<std::string>& bytes) {
    ASSERT_TRUE(daemon->out().wait_for("read bite: " + std::string(count), 10s));
    ASSERT_TRUE(daemon->out().wait_for_count("Received chatdate: ", 4 * ++polls, 10s));
    std::vector<std::string> lines;
    for (const Line& line : daemon->out().lines())
      if (line.text.starts_with("Received chatdate: ")) lines.push_back(line.text.substr(19));
    EXPECT_THAT(std::vector(lines.end() - 4, lines.end()), ElementsAreArray(bytes));
  };
  control.write("\x10\x20");
  // The reader marks the end of what it read with FE; the fourth byte is
  // what an earlier, longer poll left in its buffer.
  traced("2", {"16", "32", "254", "0"});
  // Carriage return, XON and XOFF reach the reader as they are: the port is
  // raw, without translation or flow control.
  control.write("\r\x11\x13");
  traced("3", {"13", "17", "19", "254"});
  EXPECT_THAT(control_frames(), IsEmpty()) << "nothing is echoed";
}

struct MissingPort {
  const char* name;
  const char* variable;
};

class MissingSerialPort : public DaemonTest, public ::testing::WithParamInterface<MissingPort> {};

TEST_P(MissingSerialPort, IsReportedAndCommandsAreStillHandled) {
  start_daemon({{GetParam().variable, (dir / "no-such-tty").string()}});
  ASSERT_TRUE(daemon->err().wait_for("open serial port", 10s));
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  if (std::string_view(GetParam().variable) == "DUNECRAWL_GPS_PORT") {
    ASSERT_TRUE(wait_for_frames(1, 10s));
    EXPECT_EQ(control_frames()[0].hex, "AA 01 02 4B FE");
  }
  // Long enough for the watchdog to trip and for both readers to poll the
  // port that is not there.
  std::this_thread::sleep_for(3s);
  const std::vector<Line> errors = daemon->err().lines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "open serial port: No such file or directory");
}

INSTANTIATE_TEST_SUITE_P(SerialPorts, MissingSerialPort,
                         ::testing::Values(MissingPort{"ControlPort", "DUNECRAWL_CONTROL_PORT"},
                                           MissingPort{"GpsPort", "DUNECRAWL_GPS_PORT"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace e2e
