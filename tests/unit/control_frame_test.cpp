// Control frames: their layouts, and what serial_Write puts on the control
// port after a run of command documents.
#include "command_intake.h"
#include "control_port.h"
#include "device_reset.h"
#include "serial_port.h"

#include <fcntl.h>
#include <pty.h>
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

TEST_F(ControlFrameWriteTest, AFullPortIsWaitedForAndTheFrameGoesOutWhole) {
  gframe_layout = FrameLayout::pin;
  const std::size_t filled = fill(port.write_end());
  Bytes drained;
  std::thread board([&] {
    // Long enough for the frame to meet a full port.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (drained.size() < filled + 5 && std::chrono::steady_clock::now() < give_up) {
      const Bytes chunk = port.take();
      drained.insert(drained.end(), chunk.begin(), chunk.end());
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(serial_Write(Payload{0, 7, 1}).empty());
  board.join();
  ASSERT_EQ(drained.size(), filled + 5);
  EXPECT_EQ(Bytes(drained.end() - 5, drained.end()), (Bytes{0xAA, 0xEE, 0x07, 0x01, 0xFE}));
}

TEST_F(ControlFrameWriteTest, AFrameThatCannotBeFinishedIsReportedAndNotTorn) {
  gframe_layout = FrameLayout::pwm;
  EXPECT_TRUE(serial_Write(Payload{1, 2, 75}).empty());
  ASSERT_EQ(port.take().size(), 5u) << "the port worked until it filled up";
  const std::size_t filled = fill(port.write_end());
  testing::internal::CaptureStderr();
  const FrameReport stalled = serial_Write(Payload{1, 2, 75});
  EXPECT_TRUE(serial_Write(Payload{1, 2, 75}).empty()) << "only the first failure of a run is reported";
  stalled.print();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("write control frame: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(port.take().size(), filled) << "no part of the frame was written";
}

// A terminal, unlike a pipe, takes part of a write when it is nearly full.
// The frame cut short there must be finished before the next one, or every
// later frame would reach the board shifted.
TEST_F(ControlFrameWriteTest, AFrameCutShortByAStalledTerminalIsFinishedBeforeTheNext) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fd1 = init_serial(ttyname(slave), 9600);
  ASSERT_GE(fd1, 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  gframe_layout = FrameLayout::pwm;
  const Payload payload{1, 2, 75};

  // Nobody reads the terminal: write until a frame meets the stall.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100000; ++i) {
    const auto before = std::chrono::steady_clock::now();
    serial_Write(payload).print();
    if (std::chrono::steady_clock::now() - before > std::chrono::milliseconds(300)) break;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("write control frame: port did not drain"), std::string::npos) << err;

  Bytes line;
  auto drain = [&] {
    std::array<std::uint8_t, 4096> chunk{};
    for (ssize_t n = 0; (n = read(master, chunk.data(), chunk.size())) > 0;)
      line.insert(line.end(), chunk.begin(), chunk.begin() + n);
  };
  drain();
  serial_Write(payload).print();
  serial_Write(payload).print();
  drain();

  ASSERT_EQ(line.size() % 5, 0u) << line.size() << " bytes";
  for (std::size_t at = 0; at < line.size(); at += 5)
    ASSERT_EQ(Bytes(line.begin() + static_cast<long>(at), line.begin() + static_cast<long>(at) + 5),
              (Bytes{0xAA, 1, 2, 75, 0xFE}))
        << "frame at byte " << at;
  close(fd1);
  fd1 = port.write_end();
  close(slave);
  close(master);
}

}  // namespace
