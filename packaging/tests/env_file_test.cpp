// The package's defaults file documents every setting the daemon reads,
// each with the default the daemon really has; so do the README's settings
// table, from which the manual page's list is made, and the daemon's own
// --help table. The README's other figures are the daemon's too.
#include "command_intake.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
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
  // The service manager's own variables (RUNTIME_DIRECTORY) are not the
  // operator's to set.
  for (const std::string& name : read) {
    if (name.starts_with("DUNECRAWL_")) {
      EXPECT_TRUE(documented.contains(name)) << name << " is not documented";
    }
  }
  for (const auto& [name, value] : documented) EXPECT_TRUE(read.contains(name)) << name << " is not read by the daemon";
}

TEST(ReadmeSettingsTable, NamesEverySettingTheDaemonReads) { EXPECT_EQ(readme_settings(), settings_read()); }

TEST(SettingTable, NamesEverySettingTheDaemonReads) {
  std::set<std::string> names;
  for (const SettingInfo& setting : setting_table()) names.insert(std::string(setting.name));
  EXPECT_EQ(names, settings_read());
}

std::string readme_text() {
  std::ifstream file(DUNECRAWL_README);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The README's default column (the manual page's is made from it), the
// defaults file and the daemon's --help table give each setting the same
// default; "unset" and "required" are no value.
TEST(ReadmeSettingsTable, GivesTheDefaultsOfTheDefaultsFileAndTheDaemon) {
  const auto documented = documented_settings();
  const std::string readme = readme_text();
  for (const SettingInfo& setting : setting_table()) {
    const std::regex row("\\| [^|\n]*`" + std::string(setting.name) + "`[^|\n]* \\| ([^|]*) \\|");
    std::smatch cell;
    ASSERT_TRUE(std::regex_search(readme, cell, row)) << setting.name << ": no row";
    const std::string readme_default = cell[1].str();
    const bool no_value = readme_default.starts_with("unset") || readme_default.starts_with("required");
    EXPECT_EQ(no_value ? std::string() : readme_default, setting.default_text) << setting.name;
    const auto it = documented.find(std::string(setting.name));
    ASSERT_NE(it, documented.end()) << setting.name;
    EXPECT_EQ(it->second, setting.default_text) << setting.name << " in the defaults file";
  }
}

// Every statement of the grace window's length is the daemon's: commands
// of the start's second and the four whole seconds after it are dropped.
TEST(ReadmeGraceWindow, IsTheDaemonsLength) {
  const std::string readme = readme_text();
  const std::regex statement("(first|in its first) ([0-9]+)( to ([0-9]+))? seconds");
  int statements = 0;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), statement); it != std::sregex_iterator(); ++it) {
    ++statements;
    EXPECT_EQ((*it)[2].str() + (*it)[3].str(), "4 to 5") << it->str();
  }
  EXPECT_GE(statements, 2);
  constexpr std::int64_t start = 1000;
  EXPECT_TRUE(in_grace_window(start + 4, start));
  EXPECT_FALSE(in_grace_window(start + 5, start));
}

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
  EXPECT_EQ(from_file.broker.port, defaults.broker.port);
  EXPECT_EQ(from_file.broker.user, defaults.broker.user);
  EXPECT_EQ(from_file.broker.password, defaults.broker.password);
  EXPECT_EQ(from_file.broker.device_id, defaults.broker.device_id);
  EXPECT_EQ(from_file.control_port, defaults.control_port);
  EXPECT_EQ(from_file.gps_port, defaults.gps_port);
  EXPECT_EQ(from_file.camera.viewer_host, defaults.camera.viewer_host);
  EXPECT_EQ(from_file.camera.viewer_device_id, defaults.camera.viewer_device_id);
  EXPECT_EQ(from_file.camera.display, defaults.camera.display);
  EXPECT_EQ(from_file.camera.browser, defaults.camera.browser);
  EXPECT_EQ(from_file.camera.refresh_script, defaults.camera.refresh_script);
  EXPECT_EQ(from_file.trace_level, defaults.trace_level);
  EXPECT_EQ(from_file.broker.keep_alive_seconds, defaults.broker.keep_alive_seconds);
  EXPECT_EQ(from_file.broker.connect_timeout_seconds, defaults.broker.connect_timeout_seconds);
  EXPECT_EQ(from_file.broker.backoff.base, defaults.broker.backoff.base);
  EXPECT_EQ(from_file.broker.backoff.cap, defaults.broker.backoff.cap);
  EXPECT_EQ(from_file.broker.max_packet_size, defaults.broker.max_packet_size);
  EXPECT_EQ(from_file.camera.refresh_timeout, defaults.camera.refresh_timeout);
  EXPECT_EQ(from_file.session_socket, defaults.session_socket);
}

}  // namespace
