// Control frames: their layouts, what the control port writes after a run
// of command documents, and what the board gets when the
// port stalls or hangs up.
#include "command_intake.h"
#include "control_port.h"
#include "device_reset.h"
#include "serial_port.h"

#include "testkit/pty.h"
#include "testkit/wire.h"
#include "watchdog.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct LayoutCase {
  const char* name;
  FrameLayout layout;
  Payload payload;
  std::optional<Frame> frame;
};

TEST(ControlFrame, CarriesThePayloadInTheLayoutOfTheMotionCommand) {
  const std::vector<LayoutCase> cases = {
      {"PWM layout: AA type mode value FE", FrameLayout::pwm, {1, 2, 75}, Frame{0xAA, 0x01, 0x02, 0x4B, 0xFE}},
      {"pin layout: AA EE pin value FE", FrameLayout::pin, {0, 7, 1}, Frame{0xAA, 0xEE, 0x07, 0x01, 0xFE}},
      {"pin layout leaves out payload byte 0", FrameLayout::pin, {9, 7, 1}, Frame{0xAA, 0xEE, 0x07, 0x01, 0xFE}},
      {"bytes equal to AA or FE go out unescaped",
       FrameLayout::pwm,
       {0xAA, 0xFE, 0xAA},
       Frame{0xAA, 0xAA, 0xFE, 0xAA, 0xFE}},
      {"no motion command yet: no frame", FrameLayout::none, {1, 2, 75}, std::nullopt},
  };
  for (const LayoutCase& c : cases) {
    EXPECT_EQ(build_frame(c.layout, c.payload), c.frame) << c.name;
  }
}

class ControlFrameWriteTest : public ControlPortTest {
 protected:
  // Takes the documents one at a time, nothing waiting behind each, with
  // their trace lines kept off the test's output.
  void take_commands(const std::vector<std::string>& documents) {
    testing::internal::CaptureStdout();
    for (const std::string& document : documents) intake->take(document, past_grace_seconds, false);
    testing::internal::GetCapturedStdout();
  }
  // Takes the documents as a backlog that arrived at once, each with more
  // waiting behind it, then ends the network loop's turn; the trace line of
  // what was skipped.
  std::string take_in_one_turn(const std::vector<std::string>& documents) {
    testing::internal::CaptureStdout();
    for (const std::string& document : documents) intake->take(document, past_grace_seconds, true);
    const std::string commands_trace = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    end_loop_turn().print();
    return testing::internal::GetCapturedStdout();
  }
  // What the watchdog writes for channel 5 once it has tripped.
  void write_channel5_stop() {
    FrameReports reports;
    const std::array<Payload, 1> stop{{{gtypeTemp, 5, 15}}};
    control->stop(stop, reports);
  }
  // One motion frame in a network-loop turn of its own: the reports of its
  // write at the end of the turn.
  FrameReports write_in_a_turn(const FrameValue& value) {
    FrameReports reports;
    reports.add(control->record_drive(value));
    const MutexLock lock(gcommand_mutex);
    static_cast<void>(control->flush(reports));
    return reports;
  }
};

struct SequenceCase {
  const char* name;
  std::vector<std::string> documents;
  Bytes written;  // by the documents, then by one channel-5 stop payload
};

TEST_F(ControlFrameWriteTest, StopFramesKeepTheLayoutOfTheLastMotionCommand) {
  const std::vector<SequenceCase> cases = {
      {"nothing before the first motion command", {}, {}},
      {"codes 2, 7 and 0 before any motion command write nothing",
       {refresh_command, unknown_command, disconnect_command},
       {}},
      {"code 3, then code 2",
       {pwm_command, refresh_command},
       {0xAA, 0x01, 0x02, 0x4B, 0xFE, 0xAA, 0x01, 0x05, 0x0F, 0xFE}},
      {"code 3, then an unknown code",
       {pwm_command, unknown_command},
       {0xAA, 0x01, 0x02, 0x4B, 0xFE, 0xAA, 0x01, 0x05, 0x0F, 0xFE}},
      {"code 3, then code 0 stops channels 1 to 4 in the PWM layout",
       {pwm_command, disconnect_command},
       {0xAA, 0x01, 0x02, 0x4B, 0xFE, 0xAA, 0x01, 0x01, 0x00, 0xFE, 0xAA, 0x01, 0x02, 0x00, 0xFE,
        0xAA, 0x01, 0x03, 0x00, 0xFE, 0xAA, 0x01, 0x04, 0x00, 0xFE, 0xAA, 0x01, 0x05, 0x0F, 0xFE}},
      {"code 4, then code 0 stops channels 1 to 4 in the pin layout",
       {pin_command, disconnect_command},
       {0xAA, 0xEE, 0x07, 0x01, 0xFE, 0xAA, 0xEE, 0x01, 0x00, 0xFE, 0xAA, 0xEE, 0x02, 0x00, 0xFE,
        0xAA, 0xEE, 0x03, 0x00, 0xFE, 0xAA, 0xEE, 0x04, 0x00, 0xFE, 0xAA, 0xEE, 0x05, 0x0F, 0xFE}},
      {"code 3, then code 4, then code 2: the pin layout",
       {pwm_command, pin_command, refresh_command},
       {0xAA, 0x01, 0x02, 0x4B, 0xFE, 0xAA, 0xEE, 0x07, 0x01, 0xFE, 0xAA, 0xEE, 0x05, 0x0F, 0xFE}},
      {"code 4, then code 3: the PWM layout",
       {pin_command, pwm_command},
       {0xAA, 0xEE, 0x07, 0x01, 0xFE, 0xAA, 0x01, 0x02, 0x4B, 0xFE, 0xAA, 0x01, 0x05, 0x0F, 0xFE}},
  };
  for (const SequenceCase& c : cases) {
    next_case();
    take_commands(c.documents);
    write_channel5_stop();
    EXPECT_EQ(port.take(), c.written) << c.name;
  }
}

struct TurnCase {
  const char* name;
  std::vector<std::string> documents;  // all in one network-loop turn
  std::vector<std::string> frames;     // what the board gets
  std::string skipped;                 // the trace line of the turn
};

TEST_F(ControlFrameWriteTest, ABacklogTakenInOneTurnLeavesTheNewestCommandPerChannelInOrder) {
  using testkit::pin_command;
  using testkit::plain_command;
  using testkit::pwm_command;
  const std::vector<TurnCase> cases = {
      {"one command: its frame", {pwm_command(1, 2, 100)}, {"AA 01 02 4B FE"}, ""},
      {"throttle, steering, throttle: the steering, then the newer throttle",
       {pwm_command(1, 2, 100), pwm_command(1, 1, 20), pwm_command(1, 2, 40)},
       {"AA 01 01 0F FE", "AA 01 02 1E FE"},
       "skipped 1 superseded commands on channels 01 02\n"},
      {"the same mode under another type is another channel",
       {pwm_command(1, 2, 100), pwm_command(2, 2, 100)},
       {"AA 01 02 4B FE", "AA 02 02 4B FE"},
       ""},
      {"pins are channels of their own",
       {pin_command(7, 1), pwm_command(3, 7, 1), pin_command(7, 0), pin_command(8, 1), pin_command(7, 1)},
       {"AA 03 07 01 FE", "AA EE 08 01 FE", "AA EE 07 01 FE"},
       "skipped 2 superseded commands on channels EE 07\n"},
      {"a code 0 goes whole, at once; what it stops is not sent before it",
       {pwm_command(1, 5, 40), pwm_command(1, 2, 100), plain_command(0), pwm_command(1, 2, 20), pwm_command(1, 2, 40)},
       {"AA 01 05 1E FE", "AA 01 01 00 FE", "AA 01 02 00 FE", "AA 01 03 00 FE", "AA 01 04 00 FE", "AA 01 02 1E FE"},
       "skipped 2 superseded commands on channels 01 02\n"},
      {"a code 2 changes nothing of it",
       {pwm_command(1, 2, 100), plain_command(2), pwm_command(1, 2, 40)},
       {"AA 01 02 1E FE"},
       "skipped 1 superseded commands on channels 01 02\n"},
  };
  for (const TurnCase& c : cases) {
    next_case();
    EXPECT_EQ(take_in_one_turn(c.documents), c.skipped) << c.name;
    const Bytes written = port.take();
    EXPECT_EQ(testkit::frames_of(std::string(written.begin(), written.end())), c.frames) << c.name;
  }
}

TEST_F(ControlFrameWriteTest, TheSkipLineNamesAFewChannelsAndCountsThemAll) {
  std::vector<std::string> documents;
  for (int round = 0; round < 3; ++round)
    for (int pin = 1; pin <= 10; ++pin) documents.push_back(testkit::pin_command(pin, round));
  EXPECT_EQ(take_in_one_turn(documents),
            "skipped 20 superseded commands on channels EE 01, EE 02, EE 03, EE 04, EE 05, EE 06, EE 07, EE 08, ...\n");
  EXPECT_EQ(port.take().size(), 10u * 5u);
}

// More channels than the writer keeps: none is pushed out before it went.
TEST_F(ControlFrameWriteTest, MoreChannelsInOneTurnThanTheStateHoldsAllGoOutInOrder) {
  std::vector<std::string> documents;
  std::vector<std::string> expected;
  for (int pin = 0; pin < 150; ++pin) {
    documents.push_back(testkit::pin_command(pin, 1));
    expected.push_back(testkit::hex(Bytes{0xAA, 0xEE, static_cast<std::uint8_t>(pin), 0x01, 0xFE}));
  }
  EXPECT_EQ(take_in_one_turn(documents), "");
  const Bytes written = port.take();
  EXPECT_EQ(testkit::frames_of(std::string(written.begin(), written.end())), expected);
}

TEST_F(ControlFrameWriteTest, NothingIsWrittenWhenTheControlPortIsNotOpen) {
  take_commands({pwm_command});
  ASSERT_EQ(port.take().size(), 5u);
  port_fd = -1;
  take_commands({pwm_command, disconnect_command});
  write_channel5_stop();
  EXPECT_EQ(port.take(), Bytes{});
}

// Fills the non-blocking pipe until not one more byte fits; returns the count.
std::size_t fill(int fd) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::size_t total = 0;
  std::array<std::uint8_t, 4096> filler{};
  for (std::size_t size = filler.size(); size > 0; size /= 2) {
    for (ssize_t n = 0; (n = write(fd, filler.data(), size)) > 0;) total += static_cast<std::size_t>(n);
  }
  return total;
}

std::string printed(const FrameReports& reports) {
  testing::internal::CaptureStderr();
  reports.print();
  return testing::internal::GetCapturedStderr();
}

// The frame writer never waits for room: the locks it is called under are
// the watchdog's.
TEST_F(ControlFrameWriteTest, AFullPortIsNotWaitedForAndTheStallIsReportedOnce) {
  const FrameValue drive{FrameLayout::pwm, {1, 2, 75}};
  EXPECT_TRUE(write_in_a_turn(drive).empty());
  ASSERT_EQ(port.take().size(), 5u) << "the port worked until it filled up";
  const std::size_t filled = fill(port.write_end());
  std::string reported;
  for (int i = 0; i < 3; ++i) reported += printed(write_in_a_turn(drive));
  EXPECT_EQ(reported, "control port stalled: output discarded\n");
  EXPECT_EQ(port.take().size(), filled) << "no part of a frame was written";
}

// A terminal whose far end no longer reads: the board's side keeps about
// 4 KiB that discarding the output cannot reach, filled here with zero
// bytes, which start no frame.
class StalledTerminalTest : public ControlFrameWriteTest {
 protected:
  void SetUp() override {
    ControlFrameWriteTest::SetUp();
    board_fd_ = open_serial(board.path()).fd;
    ASSERT_GE(board_fd_, 0);
    next_board_case();
  }
  void TearDown() override {
    close(board_fd_);
    ControlFrameWriteTest::TearDown();
  }
  void next_board_case() {
    next_case();
    port_fd = board_fd_;
    board.write_to_slave(std::string(4096, '\0'));
  }
  // Frames in the layout of `layout` until the terminal's buffers are full:
  // a backlog of them. `payload` gives the i-th.
  template <typename PayloadOf>
  void write_until_stalled(FrameLayout layout, PayloadOf payload) {
    FrameReports stalled;
    int written = 0;
    for (; written < 100000 && stalled.empty(); ++written)
      stalled = write_in_a_turn(FrameValue{layout, payload(written)});
    ASSERT_EQ(printed(stalled), "control port stalled: output discarded\n") << written << " frames written";
  }
  // What the board reads once it reads again, after the zero bytes.
  std::vector<std::string> board_reads() {
    std::string bytes;
    std::array<char, 4096> chunk{};
    for (ssize_t n = 0; (n = read(board.master(), chunk.data(), chunk.size())) > 0;)
      bytes.append(chunk.data(), static_cast<std::size_t>(n));
    bytes.erase(0, bytes.find_first_not_of('\0'));
    EXPECT_TRUE(testkit::whole_frames(bytes)) << testkit::hex(bytes);
    return testkit::frames_of(bytes);
  }

  testkit::Pty board;

 private:
  int board_fd_ = -1;
};

TEST_F(StalledTerminalTest, OnceItDrainsTheBoardGetsTheWholeStateStopsFirstNotTheBacklog) {
  struct Case {
    const char* name;
    bool tripped;
    bool code_0;  // during the stall, after the two commands
    std::vector<std::string> probe;
    std::string discarded;
  };
  const StopBurst burst = stop_burst(1);
  const std::vector<Case> cases = {
      {"no stop yet: every channel's latest command",
       false,
       false,
       {"AA 01 02 4B FE", "AA 01 01 0F FE", "AA 01 05 1E FE"},
       "control port drains again: 4 frames discarded\n"},
      {"a code 0 in the stall: its four stops, then the channel it leaves alone",
       false,
       true,
       {"AA 01 01 00 FE", "AA 01 02 00 FE", "AA 01 03 00 FE", "AA 01 04 00 FE", "AA 01 05 1E FE"},
       "control port drains again: 4 frames discarded\n"},
      {"the watchdog has tripped: its stops only, as the drives are stale", true, false, testkit::stop_burst("01"),
       "control port drains again: 4 frames discarded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_until_stalled(FrameLayout::pwm, [](int) { return Payload{1, 2, 75}; });
    // The operator's next commands, while the port is stalled.
    EXPECT_TRUE(control->record_drive(FrameValue{FrameLayout::pwm, {1, 1, 15}}).empty());
    EXPECT_TRUE(control->record_drive(FrameValue{FrameLayout::pwm, {1, 5, 30}}).empty());
    FrameReports reports;
    if (c.code_0)
      control->stop(std::array{Payload{1, 1, 0}, Payload{1, 2, 0}, Payload{1, 3, 0}, Payload{1, 4, 0}}, reports);
    const std::span<const Payload> tick = c.tripped ? std::span<const Payload>(burst) : std::span<const Payload>();
    // The first tick probes the port with the whole state; a command comes
    // (the fourth frame discarded: the stall's, two before the probe, this
    // one); the second tick finds the probe gone and sends what changed
    // since.
    control->tick(tick, reports);
    EXPECT_TRUE(control->record_drive(FrameValue{FrameLayout::pwm, {1, 6, 40}}).empty());
    control->tick(tick, reports);
    EXPECT_EQ(printed(reports), c.discarded);
    std::vector<std::string> expected = c.probe;
    // What changed after the probe: the new command (sent at the end of its
    // turn, here at the drain already), and under a tripped watchdog the
    // second tick's burst.
    expected.push_back("AA 01 06 28 FE");
    if (c.tripped) expected.insert(expected.end(), c.probe.begin(), c.probe.end());
    EXPECT_EQ(board_reads(), expected);
    next_board_case();
  }
}

TEST_F(StalledTerminalTest, TheBacklogIsDiscardedAsSoonAsAWriteIsNotTakenWhole) {
  // Payloads that differ, so that a frame cut and joined to the next shows.
  write_until_stalled(FrameLayout::pin, [](int i) {
    return Payload{0, static_cast<std::uint8_t>(i % 7), static_cast<std::uint8_t>(i % 251)};
  });
  // Before any tick: a board that reads again at once finds nothing of the
  // backlog, nor a torn frame.
  EXPECT_EQ(board_reads(), std::vector<std::string>{});
  FrameReports reports;
  control->tick({}, reports);
  control->tick({}, reports);
  // Then the state: the latest frame of each of the seven pins, whole.
  EXPECT_EQ(board_reads().size(), 7u);
}

TEST_F(ControlFrameWriteTest, APortThatHangsUpIsReportedOnceAndNotWrittenAgain) {
  testkit::Pty board;
  port_fd = open_serial(board.path()).fd;
  ASSERT_GE(port_fd, 0);
  board.hang_up();
  const FrameValue drive{FrameLayout::pwm, {1, 2, 75}};
  std::string reported = printed(write_in_a_turn(drive));
  reported += printed(write_in_a_turn(drive));
  FrameReports reports;
  control->tick(stop_burst(1), reports);
  reported += printed(reports);
  EXPECT_EQ(reported, "control port lost: Input/output error\n");
  close(port_fd);
  port_fd = port.write_end();
}

TEST(PortBackoff, WaitsOneSecondThenTwiceAsLongUpToTenSeconds) {
  using std::chrono::milliseconds;
  PortBackoff backoff;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(backoff.due(now)) << "the first attempt is at once";
  std::vector<long> waits;
  for (int attempt = 0; attempt < 6; ++attempt) {
    backoff.failed(now);
    waits.push_back(std::chrono::duration_cast<milliseconds>(backoff.next_try() - now).count());
    EXPECT_FALSE(backoff.due(backoff.next_try() - milliseconds(1)));
    now = backoff.next_try();
    EXPECT_TRUE(backoff.due(now));
  }
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 10000, 10000}));
  backoff.reset();
  backoff.failed(now);
  EXPECT_EQ(backoff.next_try() - now, milliseconds(1000)) << "after a success, from the start again";
}

}  // namespace
