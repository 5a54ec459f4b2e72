// A daemon started with its standard output or error closed: its lines go
// nowhere, and never to the control board, whose port would otherwise be
// the first file it opens and so take the closed descriptor's number.
#include "faults_support.h"

#include <gmock/gmock.h>

namespace faults {
namespace {

using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::Not;

struct ClosedStream {
  const char* name;
  int fd;
  const char* redirection;  // as a shell closes it
};

class ClosedStreams : public FaultTest, public ::testing::WithParamInterface<ClosedStream> {};

TEST_P(ClosedStreams, NoTextReachesTheControlBoard) {
  const ClosedStream& closed = GetParam();
  const std::filesystem::path launcher = dir / "launch-with-closed-stream";
  write_script(launcher, "exec \"" + built_daemon().string() + "\" " + closed.redirection + "\n");
  // A missing GPS port gives an error line right after the control port
  // opens; the trace lines of the start come meanwhile.
  std::map<std::string, std::string> env = daemon_env();
  env["DUNECRAWL_GPS_PORT"] = (dir / "no-such-port").string();
  daemon = testkit::start_daemon(env, dir.path(), launcher);

  // Its output cannot tell when it is connected: the command is sent until
  // the board gets it.
  std::this_thread::sleep_until(grace_end(daemon->started()) + 1s);
  mqtt();
  const std::string command = pwm_command(3, 1, 20);
  for (int attempt = 0; attempt < 20 && control.received().empty(); ++attempt) {
    publish(command);
    std::this_thread::sleep_for(500ms);
  }
  // Time for the status heartbeat's lines as well.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(whole_frames(control.received())) << "on the board: " << hex(control.received());
  const std::vector<std::string> frames = frames_of(control.received());
  EXPECT_THAT(frames, Not(IsEmpty()));
  EXPECT_THAT(frames, Each(std::string("AA 03 01 14 FE")));
  const std::map<int, std::string> descriptors = open_descriptors(daemon->pid());
  ASSERT_EQ(descriptors.count(closed.fd), 1u);
  EXPECT_EQ(descriptors.at(closed.fd), "/dev/null");
}

INSTANTIATE_TEST_SUITE_P(ClosedStreams, ClosedStreams,
                         ::testing::Values(ClosedStream{"StandardOutput", 1, ">&-"},
                                           ClosedStream{"StandardError", 2, "2>&-"},
                                           ClosedStream{"StandardInput", 0, "<&-"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace faults
