// Control frames: their layouts, what serial_Write puts on the control
// port after a run of command documents, and what the board gets when the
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
  // Takes the documents, with their trace lines kept off the test's output.
  static void take_commands(const std::vector<const char*>& documents) {
    testing::internal::CaptureStdout();
    for (const char* document : documents) take_command(document, past_grace_seconds, test_camera);
    testing::internal::GetCapturedStdout();
  }
  // What the watchdog writes for channel 5 once it has tripped.
  static void write_channel5_stop() { EXPECT_TRUE(serial_Write(Payload{gtypeTemp, 5, 15}).empty()); }
};

struct SequenceCase {
  const char* name;
  std::vector<const char*> documents;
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

TEST_F(ControlFrameWriteTest, NothingIsWrittenWhenTheControlPortIsNotOpen) {
  take_commands({pwm_command});
  ASSERT_EQ(port.take().size(), 5u);
  fd1 = -1;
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
  gframe_layout = FrameLayout::pwm;
  EXPECT_TRUE(serial_Write(Payload{1, 2, 75}).empty());
  ASSERT_EQ(port.take().size(), 5u) << "the port worked until it filled up";
  const std::size_t filled = fill(port.write_end());
  FrameReports reports;
  for (int i = 0; i < 3; ++i) reports.add(serial_Write(Payload{1, 2, 75}));
  EXPECT_EQ(printed(reports), "control port stalled: output discarded\n");
  EXPECT_EQ(port.take().size(), filled) << "no part of a frame was written";
}

// A terminal whose far end no longer reads: the board's side keeps about
// 4 KiB that discarding the output cannot reach, filled here with zero
// bytes, which start no frame.
class StalledTerminalTest : public ControlFrameWriteTest {
 protected:
  void SetUp() override {
    ControlFrameWriteTest::SetUp();
    board_fd_ = init_serial(board.path().c_str(), 9600);
    ASSERT_GE(board_fd_, 0);
    next_board_case();
  }
  void TearDown() override {
    close(board_fd_);
    ControlFrameWriteTest::TearDown();
  }
  void next_board_case() {
    next_case();
    fd1 = board_fd_;
    board.write_to_slave(std::string(4096, '\0'));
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

TEST_F(StalledTerminalTest, OnceItDrainsTheBoardGetsTheCurrentStateNotTheBacklog) {
  struct Case {
    const char* name;
    bool tripped;
    std::vector<std::string> first_reads;
  };
  const StopBurst burst = stop_burst(1);
  const std::vector<std::string> stops = testkit::stop_burst("01");
  std::vector<std::string> two_bursts = stops;
  two_bursts.insert(two_bursts.end(), stops.begin(), stops.end());
  const std::vector<Case> cases = {
      {"no stop yet: the latest command", false, {"AA 01 03 2A FE"}},
      {"the watchdog has tripped: its stop burst, at each tick", true, two_bursts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gframe_layout = FrameLayout::pwm;
    // Commands until the terminal's buffers are full: a backlog of them.
    int written = 0;
    FrameReport stalled;
    for (; written < 100000 && stalled.empty(); ++written) stalled = serial_Write(Payload{1, 2, 75});
    ASSERT_TRUE(stalled.is_stall()) << written << " frames written";
    // The operator's next commands, while the port is stalled.
    EXPECT_TRUE(serial_Write(Payload{1, 1, 20}).empty());
    EXPECT_TRUE(serial_Write(Payload{1, 3, 42}).empty());

    FrameReports reports;
    for (int tick = 0; tick < 2; ++tick) control_port_tick(c.tripped ? burst : std::span<const Payload>(), reports);
    // The frame that met the stall and the two after it; a terminal does
    // not tell how much it held.
    EXPECT_EQ(printed(reports), "control port drains again: 3 frames discarded\n");
    EXPECT_EQ(board_reads(), c.first_reads);
    next_board_case();
  }
}

TEST_F(StalledTerminalTest, AFrameMeetingTheStallNeverReachesTheBoardTorn) {
  gframe_layout = FrameLayout::pin;
  // Payloads that differ, so that a frame cut and joined to the next shows.
  FrameReport stalled;
  for (int i = 0; i < 100000 && stalled.empty(); ++i)
    stalled = serial_Write(Payload{0, static_cast<std::uint8_t>(i % 7), static_cast<std::uint8_t>(i % 251)});
  ASSERT_TRUE(stalled.is_stall());
  FrameReports reports;
  control_port_tick({}, reports);
  control_port_tick({}, reports);
  const std::vector<std::string> reads = board_reads();
  ASSERT_EQ(reads.size(), 1u);
}

TEST_F(ControlFrameWriteTest, APortThatHangsUpIsReportedOnceAndNotWrittenAgain) {
  testkit::Pty board;
  fd1 = init_serial(board.path().c_str(), 9600);
  ASSERT_GE(fd1, 0);
  gframe_layout = FrameLayout::pwm;
  board.hang_up();
  FrameReports reports;
  reports.add(serial_Write(Payload{1, 2, 75}));
  reports.add(serial_Write(Payload{1, 2, 75}));
  control_port_tick(stop_burst(1), reports);
  EXPECT_EQ(printed(reports), "control port lost: Input/output error\n");
  close(fd1);
  fd1 = port.write_end();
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
