// A control board that stops reading: its terminal's buffers fill up while
// commands keep coming. Command intake must not slow down, and once the
// board reads again it must get the current state of every channel, not the
// backlog.
#include "faults_support.h"

#include "testkit/fifo_port.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace faults {
namespace {

class ControlPortStall : public FaultTest {
 protected:
  // The operator drives channel `mode` every 100 ms for as long as the
  // result lives: the watchdog never trips, and only the current state can
  // bring the other channels' last commands to a board that was away.
  std::unique_ptr<Background> steady_channel(int mode) {
    mqtt();
    return std::make_unique<Background>([this, mode](const std::atomic<bool>& stopping) {
      for (int i = 0; !stopping; ++i) {
        publish(pwm_command(1, mode, 20 + i % 40));
        std::this_thread::sleep_for(100ms);
      }
    });
  }
};

// What reaches the board's end of the terminal within `window`.
std::string read_board(const Pty& board, Clock::duration window) {
  std::string bytes;
  std::array<char, 4096> chunk{};
  for (const auto end = Clock::now() + window; Clock::now() < end;) {
    pollfd waiting{board.master(), POLLIN, 0};
    if (poll(&waiting, 1, 20) <= 0) continue;
    const ssize_t n = read(board.master(), chunk.data(), chunk.size());
    if (n > 0) bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

// The board's side keeps about 4 KiB of what the daemon wrote even when
// the daemon discards its pending output; filled with zero bytes (which
// start no frame) before the stall, it holds nothing of the daemon's.
constexpr std::size_t board_side_buffer = 4096;

TEST_F(ControlPortStall, IntakeKeepsUpAndTheBoardGetsTheCurrentStateNotTheBacklog) {
  Pty board;
  start_daemon({{"DUNECRAWL_CONTROL_PORT", board.path()}});
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(1, 1, 20), "gvalTemp:15");
  ASSERT_EQ(frames_of(read_board(board, 500ms)), std::vector<std::string>{"AA 01 01 0F FE"});

  // The board stops reading.
  board.write_to_slave(std::string(board_side_buffer, '\0'));

  // A flood in chunks, until the daemon reports that the port stalled.
  // Every chunk must be handled at once, stall or not. The flood goes round
  // more channels than a chunk has commands, so that the daemon, however
  // far behind, has no command to skip for a newer one of its channel, and
  // writes them all.
  constexpr int chunk_size = 50;
  constexpr int channels = 250;
  constexpr int max_chunks = 200;  // the terminal holds about 70 chunks' frames
  double slowest_chunk = 0;
  int commands = 0;
  int last_mode = 0;
  int last_val = 0;
  for (int chunk = 0; chunk < max_chunks && daemon->err().count("control port stalled") == 0; ++chunk) {
    const auto published = Clock::now();
    for (int i = 0; i < chunk_size; ++i, ++commands) {
      last_mode = 1 + commands % channels;
      last_val = 10 + commands % 190;
      publish(pwm_command(1, last_mode, last_val));
    }
    const std::optional<std::size_t> traced =
        daemon->out().wait_for_count("gvalTemp:", static_cast<std::size_t>(commands + 1), 10s);
    ASSERT_TRUE(traced) << "chunk " << chunk << " was not handled";
    slowest_chunk = std::max(slowest_chunk, seconds_between(published, daemon->out().lines()[*traced].time));
  }
  std::printf("%d commands until the stall; slowest chunk of %d handled in %.3f s\n", commands, chunk_size,
              slowest_chunk);
  ASSERT_EQ(daemon->err().count("control port stalled: output discarded"), 1u) << daemon->err().text();
  // On a loaded machine a chunk of 50 takes tens of milliseconds; a frame
  // writer that waits for the port under the lock takes seconds.
  EXPECT_LT(slowest_chunk, 1.0);
  const std::optional<std::size_t> drained = daemon->err().wait_for("control port drains again: ", 5s);
  ASSERT_TRUE(drained) << daemon->err().text();
  std::printf("%s\n", daemon->err().lines()[*drained].text.c_str());

  // The operator's next command, on a channel of its own, then long enough
  // for the watchdog to trip.
  command_and_wait(pwm_command(2, 2, 100), "gvalTemp:75");
  std::this_thread::sleep_for(2500ms);

  std::string line = read_board(board, 500ms);
  ASSERT_GE(line.size(), board_side_buffer - 1);
  const std::size_t first_frame = line.find('\xAA');
  ASSERT_NE(first_frame, std::string::npos);
  EXPECT_EQ(line.find_first_not_of('\0'), first_frame) << "bytes before the first frame";
  line.erase(0, first_frame);
  EXPECT_TRUE(whole_frames(line)) << hex(line);
  const std::vector<std::string> frames = frames_of(line);

  // First the state the flood left when the port drained: each channel's
  // latest frame, once, or twice if a probe of an earlier state had gone
  // out (a backlog would hold each channel many times over); then the
  // operator's command, then stop bursts only.
  const auto command = std::find(frames.begin(), frames.end(), "AA 02 02 4B FE");
  ASSERT_NE(command, frames.end()) << "the command after the stall never reached the board";
  const std::vector<std::string> before(frames.begin(), command);
  ASSERT_GE(before.size(), 1u);
  std::map<std::string, int> per_channel;
  for (const std::string& frame : before) ++per_channel[frame.substr(0, 8)];
  for (const auto& [channel, count] : per_channel) EXPECT_LE(count, 2) << "a backlog on channel " << channel;
  const std::string last_frame = pwm_frame(1, last_mode, last_val * 3 / 4);
  const auto last_of_its_channel = std::find_if(before.rbegin(), before.rend(), [&](const std::string& frame) {
    return frame.starts_with(last_frame.substr(0, 8));
  });
  ASSERT_NE(last_of_its_channel, before.rend()) << "the flood's last command never reached the board";
  EXPECT_EQ(*last_of_its_channel, last_frame);
  const std::vector<std::string> burst = stop_burst("02");
  const std::vector<std::string> after(command + 1, frames.end());
  ASSERT_GE(after.size(), burst.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], burst[i % burst.size()]) << "frame " << i;
}

// The frames from index `from` on.
std::vector<std::string> frames_from(const FifoPort& board, std::size_t from) {
  const std::vector<std::string> frames = board.frames();
  return {frames.begin() + static_cast<std::ptrdiff_t>(std::min(from, frames.size())), frames.end()};
}

TEST_F(ControlPortStall, ABoardThatReadsAgainGetsEveryChannelsLatestFrameStopsFirst) {
  FifoPort board(dir / "board");
  start_daemon({{"DUNECRAWL_CONTROL_PORT", board.path()}});
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  command_and_wait(pwm_command(1, 1, 40), "gvalTemp:30");
  ASSERT_TRUE(board.wait_for_frames(2, 5s));

  {
    SCOPED_TRACE("the throttle released once during the stall, the steering driven on");
    std::size_t from = 0;
    {
      const auto steering = steady_channel(1);
      board.stall();
      command_and_wait(pwm_command(1, 2, 0), "gvalTemp:0");
      ASSERT_TRUE(daemon->err().wait_for("control port stalled", 5s)) << daemon->err().text();
      std::this_thread::sleep_for(2s);
      from = board.frames().size();
      board.resume();
      ASSERT_TRUE(daemon->err().wait_for("control port drains again", 5s)) << daemon->err().text();
      std::this_thread::sleep_for(500ms);
    }
    const std::vector<std::string> after = frames_from(board, from);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], "AA 01 02 00 FE") << "the throttle's release first, as it was recorded first";
    EXPECT_TRUE(after[1].starts_with("AA 01 01 ")) << after[1];
    EXPECT_EQ(std::count(after.begin(), after.end(), "AA 01 02 4B FE"), 0) << "the throttle's old frame came back";
    for (const std::string& frame : std::vector(after.begin() + 1, after.end()))
      EXPECT_TRUE(frame.starts_with("AA 01 01 ")) << "only steering after the state: " << frame;
  }
  {
    SCOPED_TRACE("a code 0 during the stall, channel 5 driven on");
    std::size_t from = 0;
    {
      const auto channel_5 = steady_channel(5);
      std::this_thread::sleep_for(300ms);
      board.stall();
      ASSERT_TRUE(daemon->err().wait_for_count("control port stalled", 2, 5s)) << daemon->err().text();
      command_and_wait(plain_command(0), "已断开连接");
      std::this_thread::sleep_for(1s);
      from = board.frames().size();
      board.resume();
      ASSERT_TRUE(daemon->err().wait_for_count("control port drains again", 2, 5s)) << daemon->err().text();
      std::this_thread::sleep_for(500ms);
    }
    const std::vector<std::string> after = frames_from(board, from);
    ASSERT_GE(after.size(), 5u);
    EXPECT_EQ(std::vector(after.begin(), after.begin() + 4),
              (std::vector<std::string>{"AA 01 01 00 FE", "AA 01 02 00 FE", "AA 01 03 00 FE", "AA 01 04 00 FE"}))
        << "the code 0's four stops, first";
    for (const std::string& frame : std::vector(after.begin() + 4, after.end()))
      EXPECT_TRUE(frame.starts_with("AA 01 05 ")) << "only channel 5 after the state: " << frame;
  }
}

}  // namespace
}  // namespace faults
