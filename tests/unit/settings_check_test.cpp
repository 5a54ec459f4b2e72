// The deployer's checks: warnings on the environment, the service's files
// read as the service manager reads them, and --check on a table of broken
// settings.
#include "settings_check.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(EnvironmentWarnings, NameTyposWithTheNearestSettingAndValuesWithComments) {
  const std::vector<std::string> lines = environment_warnings({{"DUNECRAWL_BROKER_PROT", "1884"},
                                                               {"DUNECRAWL_DEVICE_ID", "car05 # the red one"},
                                                               {"DUNECRAWL_ZZZ_UNRELATED_NAME", "x"},
                                                               {"DUNECRAWL_BROKER_PORT", "1884"},
                                                               {"DUNECRAWL_BROKER_PASSWORD", "secret "},
                                                               {"HOME", "/root"}});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "DUNECRAWL_BROKER_PASSWORD: the value has a blank at one end or a comment; the whole rest of "
            "the line is the value");
  EXPECT_EQ(lines[1], "DUNECRAWL_BROKER_PROT: no such setting, ignored (did you mean DUNECRAWL_BROKER_PORT?)");
  EXPECT_TRUE(lines[2].starts_with("DUNECRAWL_DEVICE_ID: the value has")) << lines[2];
  EXPECT_EQ(lines[3], "DUNECRAWL_ZZZ_UNRELATED_NAME: no such setting, ignored");
  for (const std::string& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << "a value was quoted";
}

class SettingsCheck : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) / ("dunecrawl-check-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "conf.d");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file_with(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name) << content;
    return (dir_ / name).string();
  }
  std::filesystem::path dir_;
};

TEST_F(SettingsCheck, ReadsTheFilesInTheServicesOrderLaterOnesWinning) {
  file_with("dunecrawld.env", "# a comment\nDUNECRAWL_BROKER_HOST = 192.0.2.7\nDUNECRAWL_DEVICE_ID=\"car05\"\n");
  file_with("conf.d/20-late.env", "DUNECRAWL_DEVICE_ID=car07   \n");
  file_with("conf.d/10-early.env", "DUNECRAWL_DEVICE_ID=car06\n");
  const std::string defaults = file_with("defaults.env", "DUNECRAWL_BROKER_PORT=1883\n");
  const std::vector<std::string> files = service_settings_files(defaults, dir_.string());
  ASSERT_EQ(files.size(), 4u);
  EnvironmentMap settings;
  for (const std::string& file : files) EXPECT_TRUE(read_environment_file(file, settings)) << file;
  EXPECT_EQ(settings, (EnvironmentMap{{"DUNECRAWL_BROKER_HOST", "192.0.2.7"},
                                      {"DUNECRAWL_BROKER_PORT", "1883"},
                                      {"DUNECRAWL_DEVICE_ID", "car07"}}));
}

TEST_F(SettingsCheck, FindsEachProblemOfATableOfBrokenSettings) {
  // A pseudo-terminal's master stands in for a serial port that is there.
  const EnvironmentMap good{{"DUNECRAWL_BROKER_HOST", "127.0.0.1,localhost"},
                            {"DUNECRAWL_CONTROL_PORT", "/dev/ptmx"},
                            {"DUNECRAWL_GPS_PORT", "/dev/ptmx"}};
  const std::string not_a_key = file_with("car.key", "-----BEGIN CERTIFICATE-----\n");
  const std::string ca = file_with("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  struct Case {
    const char* name;
    EnvironmentMap changes;
    int status;
  };
  const std::vector<Case> cases = {
      {"usable settings", {}, 0},
      {"a typo of a setting", {{"DUNECRAWL_BROKER_PROT", "1884"}}, 1},
      {"a host with a comment", {{"DUNECRAWL_BROKER_HOST", "127.0.0.1 # lab broker"}}, 1},
      {"a host that does not resolve", {{"DUNECRAWL_BROKER_HOST", "127.0.0.1,no-such-host.invalid"}}, 1},
      {"a missing control port", {{"DUNECRAWL_CONTROL_PORT", (dir_ / "ttyS3").string()}}, 1},
      {"a GPS port that is no terminal", {{"DUNECRAWL_GPS_PORT", "/dev/null"}}, 1},
      {"a key file without a key",
       {{"DUNECRAWL_BROKER_CAFILE", ca}, {"DUNECRAWL_BROKER_CERTFILE", ca}, {"DUNECRAWL_BROKER_KEYFILE", not_a_key}},
       1},
      {"a password file that is not there",
       {{"DUNECRAWL_BROKER_USER", "car05"}, {"DUNECRAWL_BROKER_PASSWORD_FILE", (dir_ / "none").string()}},
       1},
      {"a session user that does not exist", {{"DUNECRAWL_SESSION_USER", "no-such-user-dunecrawl"}}, 1},
      {"a viewer host that is no host name", {{"DUNECRAWL_VIEWER_HOST", "x;touch PWNED"}}, 1},
  };
  for (const Case& c : cases) {
    EnvironmentMap environment = good;
    for (const auto& [name, value] : c.changes) environment[name] = value;
    EXPECT_EQ(settings_check({}, environment), c.status) << c.name;
  }
}

}  // namespace
