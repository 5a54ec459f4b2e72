// The example environment file documents every setting the daemon reads,
// each with the default the daemon really has; so does the README's
// settings table, from which the manual page's list is made.
#include "settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace {

// The "#DUNECRAWL_NAME=value" and "DUNECRAWL_NAME=value" lines, by name.
std::map<std::string, std::string> documented_settings() {
  std::ifstream file(DUNECRAWL_ENV_FILE);
  EXPECT_TRUE(file) << DUNECRAWL_ENV_FILE;
  std::map<std::string, std::string> settings_found;
  for (std::string line; std::getline(file, line);) {
    std::string_view text(line);
    if (text.starts_with('#')) text.remove_prefix(1);
    const std::size_t equals = text.find('=');
    if (!text.starts_with("DUNECRAWL_") || equals == std::string_view::npos) continue;
    settings_found[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  return settings_found;
}

// The names of the README's settings table: the `DUNECRAWL_...` names in
// the first column of the rows under "## Settings".
std::set<std::string> readme_settings() {
  std::ifstream file(DUNECRAWL_README);
  EXPECT_TRUE(file) << DUNECRAWL_README;
  std::set<std::string> names;
  bool in_section = false;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("## ")) in_section = line == "## Settings";
    if (!in_section || !line.starts_with("| `")) continue;
    const std::string_view first_column = std::string_view(line).substr(0, line.find('|', 1));
    for (std::size_t at = first_column.find("`DUNECRAWL_"); at != std::string_view::npos;
         at = first_column.find("`DUNECRAWL_", at + 1)) {
      const std::size_t end = first_column.find('`', at + 1);
      names.insert(std::string(first_column.substr(at + 1, end - at - 1)));
    }
  }
  return names;
}

// The operator's settings that the daemon looks up, with only the required
// host set; the service manager's own variables (WATCHDOG_USEC) are not the
// operator's to set.
std::set<std::string> settings_read() {
  std::set<std::string> read;
  Settings s;
  std::string error;
  settings_load(
      s,
      [&](const char* name) -> const char* {
        if (std::string_view(name).starts_with("DUNECRAWL_")) read.insert(name);
        return std::string(name) == "DUNECRAWL_BROKER_HOST" ? "192.0.2.1" : nullptr;
      },
      error);
  return read;
}

TEST(ExampleEnvironmentFile, NamesEverySettingTheDaemonReads) {
  const auto documented = documented_settings();
  const auto read = settings_read();
  ASSERT_FALSE(read.empty());
  for (const std::string& name : read) EXPECT_TRUE(documented.contains(name)) << name << " is not documented";
  for (const auto& [name, value] : documented) EXPECT_TRUE(read.contains(name)) << name << " is not read by the daemon";
}

TEST(ReadmeSettingsTable, NamesEverySettingTheDaemonReads) { EXPECT_EQ(readme_settings(), settings_read()); }

TEST(ExampleEnvironmentFile, ShowsTheDefaultsTheDaemonHas) {
  // The documented values, taken as settings, must give what no setting gives.
  const auto documented = documented_settings();
  Settings from_file;
  std::string error;
  ASSERT_TRUE(settings_load(
      from_file,
      [&](const char* name) -> const char* {
        if (std::string(name) == "DUNECRAWL_BROKER_HOST") return "192.0.2.1";
        const auto it = documented.find(name);
        // An empty value documents a setting that is unset by default.
        return it == documented.end() || it->second.empty() ? nullptr : it->second.c_str();
      },
      error))
      << error;
  const Settings defaults;
  EXPECT_EQ(from_file.broker_port, defaults.broker_port);
  EXPECT_EQ(from_file.has_broker_user, defaults.has_broker_user);
  EXPECT_EQ(from_file.has_broker_password, defaults.has_broker_password);
  EXPECT_EQ(from_file.device_id, defaults.device_id);
  EXPECT_EQ(from_file.control_port, defaults.control_port);
  EXPECT_EQ(from_file.gps_port, defaults.gps_port);
  EXPECT_EQ(from_file.viewer_host, defaults.viewer_host);
  EXPECT_EQ(from_file.viewer_device_id, defaults.viewer_device_id);
  EXPECT_EQ(from_file.display, defaults.display);
  EXPECT_EQ(from_file.browser, defaults.browser);
  EXPECT_EQ(from_file.refresh_script, defaults.refresh_script);
}

}  // namespace
