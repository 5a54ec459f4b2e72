// Serial lines that go away: the control board's and the GPS receiver's
// terminals hang up and come back, as new terminals at the same paths. The
// daemon neither dies nor spins, keeps taking commands, reopens both, and
// gives the board the current state first; a port that fails as soon as it
// opens is retried with a growing wait.
#include "faults_support.h"

namespace faults {
namespace {

class SerialHangup : public FaultTest {};

// A terminal for the daemon behind the symbolic link `link`, its output
// captured; the link lets a new terminal take the place of one that hung up.
std::unique_ptr<Pty> linked_pty(const std::filesystem::path& link) {
  auto pty = std::make_unique<Pty>();
  make_link(link.string(), pty->path());
  pty->start_capture();
  return pty;
}

bool has_position(const Message& message, std::string_view north) {
  return message.payload.find(R"("N":")" + std::string(north) + "\"") != std::string::npos;
}

TEST_F(SerialHangup, BothPortsAreReopenedAtTheirPathAndTheBoardGetsTheCurrentStateFirst) {
  std::unique_ptr<Pty> board = linked_pty(dir / "ttyS3");
  std::unique_ptr<Pty> receiver = linked_pty(dir / "ttyS0");
  start_daemon(
      {{"DUNECRAWL_CONTROL_PORT", (dir / "ttyS3").string()}, {"DUNECRAWL_GPS_PORT", (dir / "ttyS0").string()}});
  wait_until_commands_are_taken();
  receiver->write(nmea("GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,,,A"));
  command_and_wait(pwm_command(3, 1, 20), "gvalTemp:20");
  ASSERT_TRUE(board->wait_for_bytes(5, 10s));
  EXPECT_EQ(frames_of(board->received()), std::vector<std::string>{"AA 03 01 14 FE"});
  ASSERT_TRUE(mqtt().wait_message([](const Message& m) { return has_position(m, "4717.11437"); }, 20s))
      << "the fix never reached a status document";

  const pid_t pid = daemon->pid();
  const double cpu_at_hang_up = cpu_seconds(pid);
  const auto hung_up = Clock::now();
  board->hang_up();
  receiver->hang_up();

  // Under type 1 the watchdog trips while the board is away; its stop
  // burst, in the pin layout of the last command, is the current state.
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  command_and_wait(pin_command(7, 1), "gpinTemp:7");
  ASSERT_TRUE(daemon->err().wait_for("control port lost: ", 5s)) << daemon->err().text();
  ASSERT_TRUE(daemon->err().wait_for("GPS port lost: ", 5s)) << daemon->err().text();
  std::this_thread::sleep_for(3s);

  // The board's and the receiver's new terminals, at the same paths.
  board = linked_pty(dir / "ttyS3");
  receiver = linked_pty(dir / "ttyS0");
  ASSERT_TRUE(daemon->err().wait_for("control port back", 15s)) << daemon->err().text();
  ASSERT_TRUE(daemon->err().wait_for("GPS port back", 15s)) << daemon->err().text();
  ASSERT_TRUE(board->wait_for_bytes(5 * frame_size, 5s));
  const std::vector<std::string> frames = frames_of(board->received());
  EXPECT_EQ(std::vector<std::string>(frames.begin(), frames.begin() + 5), stop_burst("EE"))
      << "the first frames on the new terminal";
  EXPECT_TRUE(whole_frames(board->received()));

  // A new fix shows in the status documents once the reader has polled.
  const auto fix_sent = Clock::now();
  receiver->write(nmea("GNRMC,083659.00,A,4718.00001,N,00833.91522,E,0.004,77.52,091202,,,A"));
  ASSERT_TRUE(mqtt().wait_message([](const Message& m) { return has_position(m, "4718.00001"); }, 10s))
      << "the fix after the receiver came back never reached a status document";
  for (const Message& message : mqtt().messages()) {
    if (seconds_between(fix_sent, message.time) > 2.5) {
      EXPECT_TRUE(has_position(message, "4718.00001")) << message.payload;
    }
  }

  // The new board takes commands as before.
  const std::size_t before = board->received().size();
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  ASSERT_TRUE(board->wait_for_bytes(before + frame_size, 5s));
  EXPECT_EQ(frames_of(board->received().substr(before, frame_size)), std::vector<std::string>{"AA 01 02 4B FE"});

  const double cpu = cpu_seconds(pid) - cpu_at_hang_up;
  const double wall = seconds_between(hung_up, Clock::now());
  std::printf("CPU time after the hang-up: %.2f s in %.1f s\n", cpu, wall);
  // An idle daemon needs a few milliseconds a second; one spinning thread
  // takes a whole core for as long as it is given one.
  EXPECT_LT(cpu, 0.3 * wall) << "the daemon spins on a port that hung up";
  EXPECT_EQ(daemon->out().count("message_type: "), 4u);
  // Each loss and each return is reported once.
  for (const char* line : {"control port lost: ", "GPS port lost: ", "control port back", "GPS port back"})
    EXPECT_EQ(daemon->err().count(line), 1u) << line << "\n" << daemon->err().text();
}

// The board may be powered after the car's computer: its port is retried
// until it opens, with one line at start and one once it is open.
TEST_F(SerialHangup, AControlPortMissingAtStartIsOpenedOnceItAppears) {
  start_daemon({{"DUNECRAWL_CONTROL_PORT", (dir / "ttyS3").string()}});
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  // Long enough for the watchdog to trip: its stop burst is the current state.
  std::this_thread::sleep_for(3s);

  const std::unique_ptr<Pty> board = linked_pty(dir / "ttyS3");
  ASSERT_TRUE(daemon->err().wait_for("control port open", 15s)) << daemon->err().text();
  ASSERT_TRUE(board->wait_for_bytes(5 * frame_size, 5s));
  const std::vector<std::string> frames = frames_of(board->received());
  EXPECT_EQ(std::vector<std::string>(frames.begin(), frames.begin() + 5), stop_burst("01"));
  const std::vector<Line> errors = daemon->err().lines();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].text, "open serial port: No such file or directory");
  EXPECT_EQ(daemon->err().count("port"), 2u) << "no line for each retry:\n" << daemon->err().text();
  EXPECT_EQ(daemon->err().count("control port open"), 1u);
}

// Under PWM type 3 the watchdog never trips: what the new terminal gets
// without a new command is the state the daemon kept while it was away.
TEST_F(SerialHangup, AReplugGetsEveryChannelsLatestFrameStopsFirst) {
  std::unique_ptr<Pty> board = linked_pty(dir / "ttyS3");
  start_daemon({{"DUNECRAWL_CONTROL_PORT", (dir / "ttyS3").string()}});
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(3, 2, 100), "gvalTemp:100");
  command_and_wait(pwm_command(3, 5, 40), "gvalTemp:40");
  ASSERT_TRUE(board->wait_for_bytes(2 * frame_size, 5s));

  board->hang_up();
  command_and_wait(plain_command(0), "已断开连接");
  ASSERT_TRUE(daemon->err().wait_for("control port lost: ", 5s)) << daemon->err().text();
  command_and_wait(pwm_command(3, 1, 20), "gvalTemp:20");

  board = linked_pty(dir / "ttyS3");
  ASSERT_TRUE(daemon->err().wait_for("control port back", 15s)) << daemon->err().text();
  ASSERT_TRUE(board->wait_for_bytes(5 * frame_size, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(frames_of(board->received()),
            (std::vector<std::string>{"AA 03 02 00 FE", "AA 03 03 00 FE", "AA 03 04 00 FE", "AA 03 05 28 FE",
                                      "AA 03 01 14 FE"}))
      << "the code 0's stops that still hold, then the drives in their order";
}

// The state file of a daemon that was killed while driving, and a board
// that is powered only after the daemon started.
TEST_F(SerialHangup, TheRestartStopBurstGoesOutWhenTheControlPortFirstOpens) {
  std::filesystem::create_directories(dir / "run");
  write_file(dir / "run" / "stop-state", "pwm 1\n");
  start_daemon({{"DUNECRAWL_CONTROL_PORT", (dir / "ttyS3").string()}, {"RUNTIME_DIRECTORY", (dir / "run").string()}});
  ASSERT_TRUE(daemon->err().wait_for("open serial port", 10s));
  std::this_thread::sleep_for(1500ms);

  const std::unique_ptr<Pty> board = linked_pty(dir / "ttyS3");
  ASSERT_TRUE(daemon->err().wait_for("control port open", 15s)) << daemon->err().text();
  ASSERT_TRUE(board->wait_for_bytes(5 * frame_size, 5s)) << "no stop burst once the port opened";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(frames_of(board->received()), stop_burst("01")) << "one burst, nothing before a command";
}

// /dev/full opens as a port and refuses every write: each reopen loses it
// again at once. The waits between the reopens grow as for a missing port.
TEST_F(SerialHangup, APortThatFailsAsSoonAsItOpensIsRetriedWithAGrowingWait) {
  start_daemon({{"DUNECRAWL_CONTROL_PORT", "/dev/full"}});
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  ASSERT_TRUE(daemon->err().wait_for("control port lost: No space left on device", 5s)) << daemon->err().text();
  ASSERT_TRUE(daemon->err().wait_for_count("control port back", 3, 15s)) << daemon->err().text();
  std::vector<Clock::time_point> backs;
  std::size_t lost = 0;
  for (const Line& line : daemon->err().lines()) {
    if (line.text == "control port back") backs.push_back(line.time);
    if (line.text.starts_with("control port lost: ")) ++lost;
  }
  ASSERT_EQ(backs.size(), 3u) << daemon->err().text();
  // 1, 2 and 4 s after each loss: one lost and back pair per step of the
  // back-off, where a reopen at once would make ten a second.
  EXPECT_GT(seconds_between(backs[0], backs[1]), 1.8);
  EXPECT_LT(seconds_between(backs[0], backs[1]), 2.6);
  EXPECT_GT(seconds_between(backs[1], backs[2]), 3.8);
  EXPECT_LT(seconds_between(backs[1], backs[2]), 4.6);
  EXPECT_LE(lost, backs.size() + 1);
  // Commands are still taken meanwhile.
  command_and_wait(pwm_command(1, 1, 40), "gvalTemp:30");
}

}  // namespace
}  // namespace faults
