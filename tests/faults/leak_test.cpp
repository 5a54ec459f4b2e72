// Leaks over a long run with everything the daemon does: reconnections,
// commands of every code, bad documents, status documents, GPS sentences and
// both camera helpers. Memory is checked under valgrind's memcheck (in the
// build without sanitizers), descriptors by counting /proc/<pid>/fd; and
// the children it starts must get none of its descriptors.
#include "faults_support.h"

#include <gmock/gmock.h>

#include <set>
#include <sstream>

namespace faults {
namespace {

using ::testing::IsEmpty;

std::string listing(const std::map<int, std::string>& descriptors) {
  std::ostringstream text;
  for (const auto& [fd, target] : descriptors) text << "  " << fd << " -> " << target << "\n";
  return text.str();
}

struct Launch {
  const char* name;
  bool valgrind;
};

class LongRun : public FaultTest, public ::testing::WithParamInterface<Launch> {};

TEST_P(LongRun, LeaksNeitherMemoryNorDescriptors) {
  if (GetParam().valgrind && daemon_is_sanitized()) {
    GTEST_SKIP() << "the daemon is built with a sanitizer (" << DUNECRAWL_DAEMON_SANITIZER
                 << "); valgrind cannot run it";
  }
  write_script(dir / "recam.sh", "exit 0\n");
  write_script(dir / "browser", "sleep 1\n");
  std::map<std::string, std::optional<std::string>> changes = {
      {"DUNECRAWL_REFRESH_SCRIPT", (dir / "recam.sh").string()},
      {"DUNECRAWL_BROWSER", (dir / "browser").string()},
      {"DUNECRAWL_VIEWER_HOST", "cams.example.org"}};
  std::unique_ptr<CapturedProcess> under_valgrind;
  const LineLog* out = nullptr;
  pid_t pid = -1;
  const std::filesystem::path valgrind_log = dir / "valgrind.log";
  if (GetParam().valgrind) {
    std::map<std::string, std::string> env = daemon_env();
    for (const auto& [name, value] : changes) env[name] = *value;
    under_valgrind = std::make_unique<CapturedProcess>(
        SpawnSpec{.argv = {find_program("valgrind"), "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                           "--log-file=" + valgrind_log.string(), built_daemon().string()},
                  .env = environment_entries(env),
                  .cwd = dir.path()},
        std::string(grace_mark));
    out = &under_valgrind->out();
    pid = under_valgrind->pid();
  } else {
    out = &start_daemon(changes).out();
    pid = daemon->pid();
  }
  mqtt();
  ASSERT_TRUE(out->wait_for("Connected to broker", 60s));
  ASSERT_TRUE(out->wait_for("serial_usart 2 start", 30s));
  wait_for_grace_end(*out);
  const std::map<int, std::string> at_start = open_descriptors(pid);

  // About 40 s: eight rounds of commands, a GPS fix and bad documents, and a
  // broker restart in every other round.
  std::size_t connections = 1;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 2 == 1) {
      broker.stop(round % 4 == 1 ? SIGKILL : SIGTERM);
      std::this_thread::sleep_for(500ms);
      broker.start();
      ASSERT_TRUE(out->wait_for_count("Connected to broker", ++connections, 60s));
      ASSERT_TRUE(mqtt().wait_subscribed(static_cast<int>(connections), 30s));
      // The daemon's subscription follows its connection closely.
      std::this_thread::sleep_for(500ms);
    }
    gps.write(nmea("GNRMC,083559.00,A,4717.1143" + std::to_string(round) + ",N,00833.91522,E,0.004,77.52,091202,,,A"));
    const std::size_t from = out->size();
    publish(pwm_command(1, 2, 100));
    publish(pin_command(7, round));
    publish(R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1},"pin_setctrl":null}})");
    publish("{\"head\":");
    publish(plain_command(2));
    publish(plain_command(0));
    ASSERT_TRUE(out->wait_for("已断开连接", 30s, from)) << "round " << round << ": commands not taken";
    std::this_thread::sleep_for(3s);
  }

  // The viewer launched and every child ended.
  ASSERT_TRUE(out->wait_for("close cam", 30s));
  for (const auto deadline = Clock::now() + 15s; !children_of(pid).empty() && Clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  const std::map<int, std::string> at_end = open_descriptors(pid);
  EXPECT_EQ(at_end.size(), at_start.size()) << "at start:\n" << listing(at_start) << "at the end:\n" << listing(at_end);
  // A status document every 3 s, printed whether or not it could be sent.
  EXPECT_GE(out->count(R"({"body":)"), 10u);

  if (under_valgrind) {
    under_valgrind->stop(30s);
    const std::string report = read_file(valgrind_log);
    // A daemon ended by SIGTERM still gets its leak check.
    ASSERT_NE(report.find("HEAP SUMMARY"), std::string::npos) << report;
    if (report.find("All heap blocks were freed") == std::string::npos) {
      EXPECT_NE(report.find("definitely lost: 0 bytes in 0 blocks"), std::string::npos) << report;
      EXPECT_NE(report.find("indirectly lost: 0 bytes in 0 blocks"), std::string::npos) << report;
    }
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
    const std::size_t summary = report.find("LEAK SUMMARY");
    if (summary != std::string::npos) std::printf("%s", report.substr(summary).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Leaks, LongRun,
                         ::testing::Values(Launch{"Daemon", false}, Launch{"DaemonUnderValgrind", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class ChildDescriptors : public FaultTest {};

// What `child` has open that its parent has open too, standard streams
// aside.
std::vector<std::string> inherited(pid_t parent, pid_t child) {
  std::set<std::string> parents;
  for (const auto& [fd, target] : open_descriptors(parent))
    if (fd > 2) parents.insert(target);
  std::vector<std::string> shared;
  for (const auto& [fd, target] : open_descriptors(child))
    if (fd > 2 && parents.contains(target)) shared.push_back(std::to_string(fd) + " -> " + target);
  return shared;
}

TEST_F(ChildDescriptors, TheViewerAndTheRefreshScriptGetNoneOfTheDaemons) {
  // Both stay a while, so that their descriptors can be looked at.
  write_script(dir / "recam.sh", "exec sleep 3\n");
  write_script(dir / "browser", "exec sleep 3\n");
  start_daemon({{"DUNECRAWL_REFRESH_SCRIPT", (dir / "recam.sh").string()},
                {"DUNECRAWL_BROWSER", (dir / "browser").string()},
                {"DUNECRAWL_VIEWER_HOST", "cams.example.org"}});
  const std::optional<pid_t> viewer = wait_for_only_child(daemon->pid(), "sleep", 30s);
  ASSERT_TRUE(viewer) << "the viewer did not start";
  EXPECT_THAT(inherited(daemon->pid(), *viewer), IsEmpty()) << "the viewer inherited them";
  ASSERT_TRUE(daemon->out().wait_for("close cam", 10s));
  for (const auto deadline = Clock::now() + 10s; !children_of(daemon->pid()).empty() && Clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);

  wait_until_commands_are_taken();
  publish(plain_command(2));
  const std::optional<pid_t> script = wait_for_only_child(daemon->pid(), "sleep", 10s);
  ASSERT_TRUE(script) << "the refresh script did not start";
  EXPECT_THAT(inherited(daemon->pid(), *script), IsEmpty()) << "the refresh script inherited them";
  EXPECT_TRUE(daemon->out().wait_for("recam", 10s));
}

}  // namespace
}  // namespace faults
