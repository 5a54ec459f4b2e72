#include "settings_check.h"

#include "camera.h"
#include "output.h"

#include <fcntl.h>
#include <glob.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr std::string_view blanks = " \t\n\v\f\r";

// How long --check waits for one name lookup: under the unit it runs before
// every start, and a resolver that never answers must not hold a restart.
constexpr std::chrono::seconds lookup_time{2};

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The edit distance, for the nearest known name to a typo.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

const SettingInfo* known_setting(std::string_view name) {
  for (const SettingInfo& setting : setting_table())
    if (setting.name == name) return &setting;
  return nullptr;
}

std::string unknown_name_line(std::string_view name) {
  // A name further off than this is no typo of a known one.
  constexpr std::size_t most_edits = 4;
  const SettingInfo* nearest = nullptr;
  std::size_t best = most_edits + 1;
  for (const SettingInfo& setting : setting_table()) {
    const std::size_t edits = distance(name, setting.name);
    if (edits < best) {
      best = edits;
      nearest = &setting;
    }
  }
  std::string line(name);
  line += ": no such setting, ignored";
  if (nearest != nullptr) {
    line += " (did you mean ";
    line += nearest->name;
    line += "?)";
  }
  return line;
}

// A value the service manager hands over with a comment or a blank in it
// was most likely meant otherwise: it takes a line's rest as the value.
bool looks_commented(std::string_view value) {
  if (value.empty()) return false;
  return blanks.find(value.front()) != std::string_view::npos || blanks.find(value.back()) != std::string_view::npos ||
         value.find(" #") != std::string_view::npos || value.find("\t#") != std::string_view::npos;
}

// The process's settings: the files, then the environment on top.
EnvironmentMap merged(const std::vector<std::string>& files, const EnvironmentMap& environment,
                      std::vector<std::string>& problems) {
  EnvironmentMap settings;
  // A missing file is none, as for the unit ("EnvironmentFile=-").
  for (const std::string& path : files) {
    if (!read_environment_file(path, settings) && errno != ENOENT)
      problems.push_back(path + ": cannot be read: " + std::string(ErrorText(errno)));
  }
  for (const auto& [name, value] : environment) settings[name] = value;
  return settings;
}

// A name lookup on a thread of its own: the resolver's own timeouts run to
// tens of seconds, so the check waits for all of them together, for a
// bounded time, and lets go of those that take longer (the process ends
// soon after). The state they share lives as long as the longer of the two.
struct Lookup {
  std::string host;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int result = 0;
};

std::shared_ptr<Lookup> lookup_start(const std::string& host) {
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  std::thread([lookup] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(lookup->host.c_str(), nullptr, &hints, &found);
    if (found != nullptr) freeaddrinfo(found);
    {
      const std::lock_guard lock(lookup->mutex);
      lookup->result = result;
      lookup->done = true;
    }
    lookup->finished.notify_one();
  }).detach();
  return lookup;
}

// Empty when the name resolved by `deadline`.
std::string lookup_problem(Lookup& lookup, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(lookup.mutex);
  if (!lookup.finished.wait_until(lock, deadline, [&] { return lookup.done; }))
    return "the lookup took longer than " + std::to_string(lookup_time.count()) + " s";
  return lookup.result == 0 ? std::string() : gai_strerror(lookup.result);
}

void check_broker(const Settings& s, std::vector<std::string>& problems) {
  std::vector<std::shared_ptr<Lookup>> lookups;
  for (const BrokerNode& node : s.broker.nodes) lookups.push_back(lookup_start(node.host));
  const auto deadline = std::chrono::steady_clock::now() + lookup_time;
  for (const auto& lookup : lookups) {
    const std::string problem = lookup_problem(*lookup, deadline);
    if (!problem.empty())
      problems.push_back("DUNECRAWL_BROKER_HOST: " + lookup->host + " does not resolve: " + problem);
  }
}

void check_port(const char* name, const std::string& path, std::vector<std::string>& problems) {
  // Opened as the daemon opens it, and closed at once: nothing is set up
  // and nothing is written.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    problems.push_back(std::string(name) + ": " + path + " cannot be opened: " + std::string(ErrorText(errno)));
    return;
  }
  const bool terminal = isatty(fd) == 1;
  close(fd);
  if (!terminal) problems.push_back(std::string(name) + ": " + path + " is not a serial port");
}

void check_tls(const Settings& s, std::vector<std::string>& problems) {
  if (!s.broker.certfile.empty() && !file_holds_pem(s.broker.certfile, "CERTIFICATE-----"))
    problems.emplace_back("DUNECRAWL_BROKER_CERTFILE: holds no certificate");
  if (!s.broker.keyfile.empty() && !file_holds_pem(s.broker.keyfile, "PRIVATE KEY-----"))
    problems.emplace_back("DUNECRAWL_BROKER_KEYFILE: holds no private key");
}

// One line of the settings left as the package has them.
std::string defaults_line(const EnvironmentMap& settings) {
  std::string at_default;
  std::string unset;
  for (const SettingInfo& setting : setting_table()) {
    const auto it = settings.find(std::string(setting.name));
    if (it == settings.end() && setting.default_text.empty()) {
      unset += unset.empty() ? "" : ", ";
      unset += setting.name;
    } else if (it == settings.end() || it->second == setting.default_text) {
      at_default += at_default.empty() ? "" : ", ";
      at_default.append(setting.name).append("=").append(setting.default_text);
    }
  }
  return "at their defaults: " + (at_default.empty() ? "none" : at_default) +
         "\nunset: " + (unset.empty() ? "none" : unset);
}

}  // namespace

EnvironmentMap environment_map(char** environment) {
  EnvironmentMap entries;
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) entries[std::string(text.substr(0, equals))] = text.substr(equals + 1);
  }
  return entries;
}

bool read_environment_file(const std::string& path, EnvironmentMap& into) {
  const File file(std::fopen(path.c_str(), "r"));
  if (!file) return false;
  // The lines of a settings file are short; a longer one is cut, as its
  // value would be refused anyway.
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), file.get()) != nullptr) {
    const std::string_view line = trimmed(buffer.data());
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view value = trimmed(line.substr(equals + 1));
    // One pair of quotes around the whole value goes, as the manager takes it.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    into[std::string(trimmed(line.substr(0, equals)))] = std::string(value);
  }
  return std::ferror(file.get()) == 0;
}

std::vector<std::string> environment_warnings(const EnvironmentMap& environment) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : environment) {
    if (!name.starts_with("DUNECRAWL_")) continue;
    if (known_setting(name) == nullptr) {
      lines.push_back(unknown_name_line(name));
    } else if (looks_commented(value)) {
      lines.push_back(name +
                      ": the value has a blank at one end or a comment; the whole rest of the line is the value");
    }
  }
  return lines;
}

bool settings_workable(const Settings& settings, std::string& error) {
  if (!settings.camera.viewer_host.empty() && !viewer_host_ok(settings.camera.viewer_host)) {
    error = "DUNECRAWL_VIEWER_HOST: is not a plain host name with an optional :port";
    return false;
  }
  return true;
}

std::string settings_help() {
  std::string text =
      "Usage: dunecrawld [--check [--environment | FILE...] | --help | --version]\n"
      "The resident service of a remotely driven car. Settings come from the environment:\n";
  for (const SettingInfo& setting : setting_table()) {
    text.append("  ").append(setting.name);
    if (!setting.default_text.empty()) text.append("=").append(setting.default_text);
    text.append("\n      ").append(setting.meaning).append("\n");
  }
  text += "--check reads the settings as the service does and tries each; see dunecrawld(8).";
  return text;
}

int settings_check(const std::vector<std::string>& files, const EnvironmentMap& environment) {
  std::vector<std::string> problems;
  const EnvironmentMap settings = merged(files, environment, problems);
  std::vector<std::string> warnings = environment_warnings(settings);
  problems.insert(problems.end(), warnings.begin(), warnings.end());
  Settings s;
  std::string error;
  const auto lookup = [&settings](const char* name) -> const char* {
    const auto it = settings.find(name);
    return it == settings.end() ? nullptr : it->second.c_str();
  };
  if (!settings_load(s, lookup, error) || !settings_workable(s, error)) {
    problems.push_back(error);
  } else {
    check_broker(s, problems);
    check_port("DUNECRAWL_CONTROL_PORT", s.control_port, problems);
    check_port("DUNECRAWL_GPS_PORT", s.gps_port, problems);
    check_tls(s, problems);
  }
  for (const std::string& problem : problems) report({problem});
  trace({defaults_line(settings)});
  if (problems.empty()) {
    trace({"settings: ok"});
  } else {
    trace({"settings: ", Decimal(problems.size()), problems.size() == 1 ? " problem" : " problems"});
  }
  return problems.empty() ? 0 : 1;
}

std::vector<std::string> service_settings_files(const std::string& defaults_file, const std::string& settings_dir) {
  std::vector<std::string> files{defaults_file, settings_dir + "/dunecrawld.env"};
  glob_t found{};
  // glob sorts its matches, as the service manager does.
  if (glob((settings_dir + "/conf.d/*.env").c_str(), 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) files.emplace_back(found.gl_pathv[i]);
  }
  globfree(&found);
  return files;
}
