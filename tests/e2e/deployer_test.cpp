// What a deployer meets: the options that stand in for the daemon
// (--version, --help) and the trace levels of a car in the field, against
// the real binary and a real broker.
#include "settings.h"
#include "testkit/daemon.h"
#include "testkit/gtest/daemon_test.h"
#include "testkit/wire.h"

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

using namespace testkit;
using ::testing::HasSubstr;

// The binary run with `option` and nothing of the daemon's settings: its
// standard output and its exit status.
std::pair<std::string, int> run_option(const std::string& option) {
  CapturedProcess tool(SpawnSpec{{built_daemon().string(), option}, base_environment()});
  const std::optional<int> status = tool.wait_exit(10s);
  std::string out;
  for (const Line& line : tool.out().lines()) out += line.text + "\n";
  return {out, status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1};
}

TEST(Options, VersionAndHelpNeedNoSettings) {
  const auto [version, version_status] = run_option("--version");
  EXPECT_EQ(version_status, 0);
  EXPECT_THAT(version, ::testing::MatchesRegex("dunecrawld [0-9][0-9A-Za-z.+~]*\n"));
  const auto [help, help_status] = run_option("--help");
  EXPECT_EQ(help_status, 0);
  for (const SettingInfo& setting : setting_table()) EXPECT_THAT(help, HasSubstr(std::string(setting.name)));
  const auto [unknown, unknown_status] = run_option("--versoin");
  EXPECT_EQ(unknown_status, 2);
}

struct Refusal {
  const char* name;
  const char* variable;
  const char* value;
};

class SettingsThatCannotWork : public DaemonTest, public ::testing::WithParamInterface<Refusal> {};

// Each is refused at start with exit status 2 and one line naming the
// variable, before anything is opened: no lookup errors for ever, no
// password file read without end, no network loop spinning on a watchdog
// period that overflows.
TEST_P(SettingsThatCannotWork, AreRefusedAtStartWithOneLine) {
  const std::string not_a_certificate = (dir / "ca.pem").string();
  std::ofstream(not_a_certificate) << "# the broker's address: 192.0.2.7\n";
  std::string value = GetParam().value;
  if (value == "NOT_A_CERTIFICATE") value = not_a_certificate;
  std::map<std::string, std::optional<std::string>> changes{{GetParam().variable, value}};
  // A password file is refused beside a password.
  if (std::string_view(GetParam().variable) == "DUNECRAWL_BROKER_PASSWORD_FILE")
    changes["DUNECRAWL_BROKER_PASSWORD"] = std::nullopt;
  start_daemon(changes);
  const std::optional<int> status = daemon->wait_exit(10s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << "the daemon kept running";
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  const std::vector<Line> errors = daemon->err().lines();
  ASSERT_EQ(errors.size(), 1u) << daemon->err().text();
  EXPECT_TRUE(errors[0].text.starts_with(std::string(GetParam().variable) + ": ")) << errors[0].text;
  EXPECT_FALSE(control.wait_for_bytes(1, 0s)) << "the control port was written";
}

INSTANTIATE_TEST_SUITE_P(
    Deployer, SettingsThatCannotWork,
    ::testing::Values(Refusal{"HostOfABlank", "DUNECRAWL_BROKER_HOST", " "},
                      Refusal{"HostWithABlank", "DUNECRAWL_BROKER_HOST", "a b"},
                      Refusal{"HostWithATrailingBlank", "DUNECRAWL_BROKER_HOST", "127.0.0.1 "},
                      Refusal{"HostWithAComment", "DUNECRAWL_BROKER_HOST", "127.0.0.1 # lab broker"},
                      Refusal{"CaFileWithoutCertificate", "DUNECRAWL_BROKER_CAFILE", "NOT_A_CERTIFICATE"},
                      Refusal{"DeviceIdOnTheBrokersTopics", "DUNECRAWL_DEVICE_ID", "$SYS/car"},
                      Refusal{"EmptyUserName", "DUNECRAWL_BROKER_USER", ""},
                      Refusal{"ViewerHostThatIsNoHostName", "DUNECRAWL_VIEWER_HOST", "cams.example.net/x"},
                      Refusal{"EmptyBrowserCommand", "DUNECRAWL_BROWSER", ""},
                      Refusal{"WatchdogPeriodThatOverflows", "WATCHDOG_USEC", "9223372036854775807"},
                      Refusal{"PasswordFileWithoutEnd", "DUNECRAWL_BROKER_PASSWORD_FILE", "/dev/zero"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TraceCase {
  const char* level;
  bool repeating_lines;  // the GPS fix and the status document
  bool command_lines;
};

class TraceLevels : public DaemonTest, public ::testing::WithParamInterface<TraceCase> {};

bool is_status_document(const Message& message) { return message.payload.starts_with(R"({"body":{"ip":)"); }

TEST_P(TraceLevels, QuietenTheTraceButNeitherTheErrorsNorTheStatusDocuments) {
  // A typo: its warning is an error line, which every level keeps.
  start_daemon({{"DUNECRAWL_TRACE", GetParam().level}, {"DUNECRAWL_BROKER_PROT", "1884"}});
  ASSERT_TRUE(mqtt().wait_message(is_status_document, 20s)) << "no status document";
  // The start-up window, in which commands are dropped.
  std::this_thread::sleep_for(6s);
  gps.write(nmea("GNRMC,123519.00,A,4807.0380,N,01131.0000,E,0.0,84.4,230394,,,A"));
  publish(pwm_command(1, 2, 100));
  ASSERT_TRUE(wait_for_frames(1, 10s)) << "the command did not reach the board";
  const auto with_position = [](const Message& m) { return m.payload.find("4807.0380") != std::string::npos; };
  const std::optional<std::size_t> first = mqtt().wait_message(with_position, 10s);
  ASSERT_TRUE(first) << "the GPS fix never reached a status document";
  // The status document still goes out every 3 s.
  ASSERT_TRUE(mqtt().wait_message(with_position, 5s, *first + 1));

  EXPECT_EQ(daemon->out().find("Time (UTC): 123519.00").has_value(), GetParam().repeating_lines);
  EXPECT_EQ(daemon->out().find(R"({"body":{"ip":)").has_value(), GetParam().repeating_lines);
  EXPECT_EQ(daemon->out().find("message_type: 3").has_value(), GetParam().command_lines);
  if (!GetParam().command_lines) EXPECT_TRUE(daemon->out().lines().empty()) << daemon->out().tail(5);
  EXPECT_TRUE(
      daemon->err().find("DUNECRAWL_BROKER_PROT: no such setting, ignored (did you mean DUNECRAWL_BROKER_PORT?)"));
}

INSTANTIATE_TEST_SUITE_P(Deployer, TraceLevels,
                         ::testing::Values(TraceCase{"all", true, true}, TraceCase{"commands", false, true},
                                           TraceCase{"errors", false, false}),
                         [](const auto& info) { return std::string(info.param.level); });

}  // namespace
}  // namespace e2e
