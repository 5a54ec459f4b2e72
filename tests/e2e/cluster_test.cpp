// A car on a broker cluster: two ejabberd nodes joined into one, the car on
// the first and its operator on the second. When the car's node goes away
// the car moves to the other node within its back-off, the watchdog stops
// the car all through the switch, and the operator drives it again; the
// node's return changes nothing.
#include "testkit/ejabberd.h"
#include "testkit/error.h"
#include "testkit/gtest/daemon_test.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>

namespace e2e {
using namespace testkit;
namespace {

using ::testing::ElementsAreArray;

// The cap of the car's back-off in this test, in seconds: the switch must
// be over within it and the time a node takes to stop.
constexpr int backoff_cap_seconds = 2;

class Cluster : public DaemonTest {
 protected:
  // One cluster for every test here: a node takes seconds to start.
  static void SetUpTestSuite() {
    cluster_dir = std::make_unique<TempDir>("dunecrawl-cluster");
    cluster =
        std::make_unique<EjabberdCluster>(cluster_dir->path(), std::vector<Account>{{broker_user, broker_password}});
    cluster->start();
  }
  static void TearDownTestSuite() {
    cluster.reset();
    cluster_dir.reset();
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "cluster logs (last part):\n%s\n", cluster->log_tail().c_str());
    DaemonTest::TearDown();
  }

  Daemon& start_car() {
    return start_daemon({{"DUNECRAWL_BROKER_HOST", cluster->host_list()},
                         {"DUNECRAWL_BROKER_PORT", std::nullopt},
                         {"DUNECRAWL_BROKER_BACKOFF_CAP", std::to_string(backoff_cap_seconds * 1000)}});
  }

  // The operator, on node B.
  MqttClient& operator_client() {
    if (!operator_) {
      operator_ = std::make_unique<MqttClient>(cluster->port(1), broker_user, broker_password, device_id);
      if (!operator_->wait_subscribed(1, 20s)) fail("the operator's subscription on node B was not granted");
    }
    return *operator_;
  }

  // Sends `command` as the operator until its frame shows: the car's new
  // subscription may still be on its way through the cluster. An operator
  // whose connection ended connects again, as a console does: ejabberd
  // 23.01 ends sessions with a DISCONNECT while another node of the
  // cluster starts, and the test's client takes that as the end.
  bool drive_until_frame(std::string_view command, std::string_view frame) {
    for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
      if (!operator_client().publish_now(command)) operator_.reset();
      const auto until = Clock::now() + 500ms;
      for (; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        const std::vector<Frame> frames = control_frames();
        if (std::ranges::any_of(frames, [&](const Frame& f) { return f.hex == frame; })) return true;
      }
    }
    return false;
  }

  static std::unique_ptr<TempDir> cluster_dir;
  static std::unique_ptr<EjabberdCluster> cluster;
  std::unique_ptr<MqttClient> operator_;
};

std::unique_ptr<TempDir> Cluster::cluster_dir;
std::unique_ptr<EjabberdCluster> Cluster::cluster;

TEST_F(Cluster, TheCarMovesToTheOtherNodeAndStopsMeanwhileWhenItsNodeGoesAway) {
  const std::string node_b = "127.0.0.1:" + std::to_string(cluster->port(1));
  operator_client();
  start_car();
  ASSERT_TRUE(daemon->out().wait_for("Connected to broker", 20s));
  wait_for_grace_end(daemon->out());

  // Commands cross the cluster: from the operator's node to the car's.
  ASSERT_TRUE(drive_until_frame(pwm_command(3, 1, 20), "AA 03 01 14 FE"));
  const std::size_t before = control_frames().size();
  const std::size_t out_from = daemon->out().size();
  ASSERT_TRUE(operator_client().publish_now(pwm_command(1, 2, 100)));
  ASSERT_TRUE(wait_for_frames(before + 1, 10s));
  const Frame last_command = control_frames()[before];
  ASSERT_EQ(last_command.hex, "AA 01 02 4B FE");

  const auto lost = Clock::now();
  cluster->stop_node(0);
  const std::optional<std::size_t> moved = daemon->out().wait_for("Moving to broker node " + node_b, 20s, out_from);
  ASSERT_TRUE(moved) << "no switch to node B";
  const std::optional<std::size_t> connected = daemon->out().wait_for("Connected to broker", 20s, *moved);
  ASSERT_TRUE(connected) << "not connected to node B";
  const double switch_seconds = seconds_between(lost, daemon->out().lines()[*connected].time);
  std::printf("the car was on node B %.2f s after node A began to stop\n", switch_seconds);
  // Node A takes about a second to stop; a few seconds of slack for a
  // loaded machine.
  EXPECT_LT(switch_seconds, backoff_cap_seconds + 4.0);

  // The stop burst came on time, and the bursts went on through the switch
  // without a pause.
  ASSERT_TRUE(wait_for_frames(before + 1 + 5 * 10, 15s));
  const std::vector<Frame> frames = control_frames();
  const std::vector<Frame> after(frames.begin() + static_cast<std::ptrdiff_t>(before + 1), frames.end());
  EXPECT_THAT(hex_of({after.begin(), after.begin() + 5}), ElementsAreArray(stop_burst("01")));
  expect_trip_on_schedule(seconds_between(last_command.time, after[0].time));
  const auto switched = daemon->out().lines()[*connected].time;
  for (std::size_t i = 5; i < after.size() && after[i].time < switched + 1s; i += 5)
    EXPECT_LT(seconds_between(after[i - 5].time, after[i].time), 0.3) << "burst " << i / 5 << " came late";

  // The operator drives the car again.
  ASSERT_TRUE(drive_until_frame(pin_command(7, 1), "AA EE 07 01 FE"));

  // Node A comes back: the car still obeys, wherever it is now.
  cluster->start_node(0);
  ASSERT_TRUE(drive_until_frame(pwm_command(3, 4, 200), "AA 03 04 C8 FE"));
  EXPECT_TRUE(daemon->running());
}

}  // namespace
}  // namespace e2e
