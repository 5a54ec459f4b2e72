// The car on a real link: the daemon in a network namespace of its own,
// the broker in another, the operator in a third (testkit/link.h). A link
// that dies is noticed in seconds and used again within seconds of its
// return; a new address is taken at once and shown in the next status
// document; a DNS server that never answers holds neither the network loop
// nor the service manager's watchdog. And the rig leaves nothing behind.
#include "testkit/link.h"
#include "testkit/fd.h"
#include "testkit/gtest/daemon_test.h"
#include "testkit/service_manager.h"

#include <fcntl.h>

#include <cstdlib>

namespace link_tests {
using namespace testkit;
namespace {

class CarLink : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (const std::string missing = link_rig_missing(); !missing.empty()) GTEST_SKIP() << "link rig: " << missing;
    rig = std::make_unique<LinkRig>(dir.path());
    rig->start_broker();
  }
  void TearDown() override {
    if (daemon) stop_daemon();
    operator_view.reset();
    rig.reset();
    DaemonTest::TearDown();
  }

  // The daemon in the car's namespace, with the rig's broker and the
  // test's service manager.
  Daemon& start_car(std::map<std::string, std::optional<std::string>> changes = {}) {
    changes.emplace("DUNECRAWL_BROKER_HOST", rig->broker_address(Side::car));
    changes.emplace("DUNECRAWL_BROKER_PORT", std::to_string(LinkRig::broker_port));
    changes.emplace("NOTIFY_SOCKET", manager.path().string());
    // Read when the daemon is spawned.
    setenv("DUNECRAWL_RIG_PREFIX", rig->car_prefix().c_str(), 1);
    Daemon& started = start_daemon(changes);
    unsetenv("DUNECRAWL_RIG_PREFIX");
    return started;
  }

  // What the operator's side sees on the device topic, as "topic payload".
  const LineLog& watch_from_operator() {
    operator_view = std::make_unique<CapturedProcess>(
        SpawnSpec{.argv = rig->in(Side::operator_,
                                  {"mosquitto_sub", "-h", rig->broker_address(Side::operator_), "-t", device_id, "-v"}),
                  .env = base_environment()});
    return operator_view->out();
  }

  // One command from the operator's side, QoS 0 as a console sends it.
  void command_from_operator(const std::string& command) {
    const pid_t pid =
        spawn({.argv = rig->in(Side::operator_, {"mosquitto_pub", "-h", rig->broker_address(Side::operator_), "-t",
                                                 device_id, "-m", command}),
               .env = base_environment()});
    ASSERT_TRUE(wait_exit(pid, 10s));
  }

  // Commands every 200 ms until one reaches the control port; the time it
  // did.
  std::optional<Clock::time_point> drive_until_a_frame(Clock::duration timeout) {
    const std::size_t before = control_frames().size();
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      command_from_operator(pwm_command(3, 1, 20));
      if (wait_for_frames(before + 1, 200ms)) return control_frames()[before].time;
    }
    return std::nullopt;
  }

  ManagerSocket manager{dir / "notify"};
  std::unique_ptr<LinkRig> rig;
  std::unique_ptr<CapturedProcess> operator_view;
};

TEST_F(CarLink, ADropoutIsNoticedInSecondsAndTheCarIsDrivenAgainSoonAfterItEnds) {
  start_car();
  wait_until_commands_are_taken();
  ASSERT_TRUE(drive_until_a_frame(10s));

  rig->drop(Side::car);
  const auto dropped = Clock::now();
  // The next status document, 3 s apart at most, goes unacknowledged for
  // the bound of 5 s; the keep-alive of 60 s would take 90 s.
  const auto lost = daemon->err().wait_for("Connection to broker lost: Connection timed out", 15s);
  ASSERT_TRUE(lost) << daemon->err().tail(5);
  const double noticed = seconds_between(dropped, daemon->err().lines()[*lost].time);
  std::printf("dropout noticed after %.2f s\n", noticed);
  EXPECT_GT(noticed, 4.5);
  EXPECT_LT(noticed, 10.0);
  EXPECT_TRUE(manager.wait_status("lost: Connection timed out", 2s));
  // One line for the loss; the attempts into the dead link say it once.
  std::this_thread::sleep_until(dropped + 20s);
  EXPECT_EQ(daemon->err().count("Connection to broker lost"), 1u);
  EXPECT_LE(daemon->err().count("Failed to connect"), 1u) << daemon->err().tail(5);

  rig->heal(Side::car);
  const auto healed = Clock::now();
  ASSERT_TRUE(daemon->out().wait_for_count("Connected to broker", 2, 10s));
  const std::optional<Clock::time_point> driven = drive_until_a_frame(10s);
  ASSERT_TRUE(driven);
  const double back = seconds_between(healed, *driven);
  std::printf("driven again %.2f s after the link returned\n", back);
  EXPECT_LT(back, 5.0);
  EXPECT_TRUE(manager.wait_status("broker: connected to " + rig->broker_address(Side::car), 2s));
}

TEST_F(CarLink, ANewAddressIsTakenAtOnceAndShownInTheNextStatusDocument) {
  const LineLog& seen = watch_from_operator();
  start_car();
  ASSERT_TRUE(daemon->out().wait_for("Connected to broker", 20s));
  const std::string old_address = rig->car_address();
  ASSERT_TRUE(seen.wait_for("\"ip\":\"" + old_address + "\"", 10s));

  const std::string new_address = rig->change_car_address();
  const auto changed = Clock::now();
  const auto lost =
      daemon->err().wait_for("Connection to broker lost: the local address " + old_address + " is gone", 5s);
  ASSERT_TRUE(lost) << daemon->err().tail(5);
  EXPECT_LT(seconds_between(changed, daemon->err().lines()[*lost].time), 1.5);
  const auto connected = daemon->out().wait_for_count("Connected to broker", 2, 10s);
  ASSERT_TRUE(connected);
  const double back = seconds_between(changed, daemon->out().lines()[*connected].time);
  std::printf("connected from the new address %.2f s after the change\n", back);
  EXPECT_LT(back, 5.0);
  EXPECT_NE(rig->broker_log().find("New connection from " + new_address), std::string::npos);
  const std::size_t from = seen.size();
  EXPECT_TRUE(seen.wait_for("\"ip\":\"" + new_address + "\"", 4s, from)) << seen.tail(3);
  EXPECT_TRUE(manager.wait_status("from " + new_address, 2s));
}

TEST_F(CarLink, ADnsServerThatNeverAnswersHoldsNeitherTheLoopNorTheServiceWatchdog) {
  rig->silence_car_dns();
  // The name comes first and is never answered (30 s); the address after
  // it is used meanwhile.
  start_car({{"DUNECRAWL_BROKER_HOST", "broker.unanswered.test," + rig->broker_address(Side::car)},
             {"WATCHDOG_USEC", "1000000"}});
  const std::optional<Message> ready = manager.next(3s);
  ASSERT_TRUE(ready) << "no READY=1";
  EXPECT_EQ(ready->payload, "READY=1");
  ASSERT_TRUE(daemon->out().wait_for("Connected to broker", 5s)) << daemon->err().tail(5);

  std::optional<Message> last = manager.next(2s);
  ASSERT_TRUE(last);
  for (const auto until = Clock::now() + 6s; Clock::now() < until;) {
    const std::optional<Message> ping = manager.next(2s);
    ASSERT_TRUE(ping) << "no WATCHDOG=1 for 2 s";
    EXPECT_EQ(ping->payload, "WATCHDOG=1");
    EXPECT_LT(seconds_between(last->time, ping->time), 0.8);
    last = ping;
  }
  EXPECT_FALSE(daemon->err().find("Failed to look up")) << "the lookup should still be waiting";
}

}  // namespace
}  // namespace link_tests

namespace link_tests {
using namespace testkit;
namespace {

std::string run_ip(const std::vector<std::string>& words) {
  const TempDir scratch{"dunecrawl-link-ip"};
  const std::filesystem::path out = scratch.path() / "out";
  const Fd fd(open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  std::vector<std::string> argv{find_program("ip")};
  argv.insert(argv.end(), words.begin(), words.end());
  const pid_t pid = spawn({.argv = argv, .env = base_environment(), .stdout_fd = fd.get()});
  wait_exit(pid, 10s);
  return read_file(out);
}

TEST(LinkRigLeftovers, OfADeadOwnerAreRemovedWithTheirProcessesWhenTheNextRigStarts) {
  if (const std::string missing = link_rig_missing(); !missing.empty()) GTEST_SKIP() << "link rig: " << missing;
  // A process that has ended: its ID names the leftovers of a crashed rig.
  const pid_t dead = spawn({.argv = {find_program("true")}, .env = base_environment()});
  ASSERT_TRUE(wait_exit(dead, 10s));
  const std::string leftover = "dcl" + std::to_string(dead) + "n0-car";
  run_ip({"netns", "add", leftover});
  Process left_running({.argv = {find_program("ip"), "netns", "exec", leftover, find_program("sleep"), "600"},
                        .env = base_environment()});
  for (int i = 0; i < 100 && run_ip({"netns", "pids", leftover}).empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(run_ip({"netns", "pids", leftover}).empty());

  const TempDir dir{"dunecrawl-link"};
  {
    const LinkRig rig(dir.path());
    EXPECT_EQ(run_ip({"netns", "list"}).find(leftover), std::string::npos) << "the dead owner's namespace is left";
    EXPECT_TRUE(left_running.wait_exit(5s)) << "the process in it still runs";
    EXPECT_NE(run_ip({"netns", "list"}).find(rig.namespace_of(Side::car)), std::string::npos);
  }
  // Its own namespaces go with the rig.
  EXPECT_EQ(run_ip({"netns", "list"}).find("dcl" + std::to_string(getpid()) + "n"), std::string::npos);
}

}  // namespace
}  // namespace link_tests
