// Serial lines that go away: the control board's terminal hangs up and comes
// back on a new terminal, the GPS receiver's is closed. The daemon neither
// dies nor spins, and keeps taking commands.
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

bool has_position(const Message& message) { return message.payload.find(R"("N":"4717.11437")") != std::string::npos; }

TEST_F(SerialHangup, CommandsAreStillTracedAndTheDaemonDoesNotSpin) {
  const std::unique_ptr<Pty> board = linked_pty(dir / "ttyS3");
  const std::unique_ptr<Pty> receiver = linked_pty(dir / "ttyS0");
  start_daemon(
      {{"DUNECRAWL_CONTROL_PORT", (dir / "ttyS3").string()}, {"DUNECRAWL_GPS_PORT", (dir / "ttyS0").string()}});
  wait_until_commands_are_taken();
  receiver->write(nmea("GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,,,A"));
  command_and_wait(pwm_command(3, 1, 20), "gvalTemp:20");
  ASSERT_TRUE(board->wait_for_bytes(5, 10s));
  EXPECT_EQ(frames_of(board->received()), std::vector<std::string>{"AA 03 01 14 FE"});
  ASSERT_TRUE(mqtt().wait_message(has_position, 20s)) << "the fix never reached a status document";

  const pid_t pid = daemon->pid();
  const double cpu_at_hang_up = cpu_seconds(pid);
  const auto hung_up = Clock::now();
  const std::size_t messages_at_hang_up = mqtt().messages().size();
  board->hang_up();
  receiver->hang_up();

  // Under type 1 the watchdog trips and writes a burst to the dead port every
  // 100 ms; the readers meet the hang-up at each of their polls.
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  command_and_wait(pin_command(7, 1), "gpinTemp:7");
  std::this_thread::sleep_for(3s);

  // The board's side opens a new terminal in the old one's place.
  const std::unique_ptr<Pty> board_again = linked_pty(dir / "ttyS3");
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  command_and_wait(plain_command(0), "已断开连接");
  std::this_thread::sleep_for(3s);

  const double cpu = cpu_seconds(pid) - cpu_at_hang_up;
  const double wall = seconds_between(hung_up, Clock::now());
  std::printf("CPU time after the hang-up: %.2f s in %.1f s\n", cpu, wall);
  // An idle daemon needs a few milliseconds a second; one spinning thread
  // takes a whole core for as long as it is given one.
  EXPECT_LT(cpu, 0.3 * wall) << "the daemon spins on a port that hung up";

  EXPECT_EQ(daemon->out().count("message_type: "), 5u);
  // Status documents keep coming, with the last fix.
  EXPECT_TRUE(mqtt().wait_message(has_position, 10s, messages_at_hang_up));
  // The dead port is reported, once, not for every frame.
  EXPECT_EQ(daemon->err().count("write control frame"), 1u) << daemon->err().text();
  // The daemon keeps its descriptor; whatever might reach the new terminal
  // must be whole frames.
  EXPECT_TRUE(whole_frames(board_again->received()));
}

}  // namespace
}  // namespace faults
