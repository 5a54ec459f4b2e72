#include "settings.h"

#include <mosquitto.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>

namespace {

// The error line for variable `name`.
std::string bad(std::string_view name, std::string_view what) {
  std::string line(name);
  line += ": ";
  line += what;
  return line;
}

// A whole decimal number from `low` to `high`; `value` is changed only when
// the text is one.
template <typename Number>
bool parse_number(std::string_view text, Number low, Number high, Number& value) {
  Number number{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, number);
  if (ec != std::errc() || ptr != end || number < low || number > high) return false;
  value = number;
  return true;
}

// The numeric settings: each a name, its range and its field.
struct NumberSetting {
  const char* name;
  int low;
  int high;
  const char* problem;
  int Settings::*field;
};
// The largest MQTT packet: a remaining length of 268435455 bytes and the
// 5 bytes before it.
constexpr int largest_mqtt_packet = 268435460;
constexpr std::array<NumberSetting, 7> number_settings{{
    {"DUNECRAWL_BROKER_PORT", 1, 65535, "must be a number from 1 to 65535", &Settings::broker_port},
    // The client library takes no keep-alive under 5 s; MQTT none over 65535.
    {"DUNECRAWL_BROKER_KEEP_ALIVE", 5, 65535, "must be a number of seconds from 5 to 65535",
     &Settings::broker_keep_alive_seconds},
    {"DUNECRAWL_BROKER_CONNECT_TIMEOUT", 1, 3600, "must be a number of seconds from 1 to 3600",
     &Settings::broker_connect_timeout_seconds},
    // Under 10 ms a fleet's return is one spike again; over an hour a car
    // waits longer for its broker than anyone waits for the car.
    {"DUNECRAWL_BROKER_BACKOFF_BASE", 10, 3600000, "must be a number of milliseconds from 10 to 3600000",
     &Settings::broker_backoff_base_ms},
    {"DUNECRAWL_BROKER_BACKOFF_CAP", 10, 3600000, "must be a number of milliseconds from 10 to 3600000",
     &Settings::broker_backoff_cap_ms},
    // Below 1 KiB a command with long member names would no longer fit.
    {"DUNECRAWL_MAX_PACKET_SIZE", 1024, largest_mqtt_packet, "must be a number of bytes from 1024 to 268435460",
     &Settings::max_packet_size},
    {"DUNECRAWL_REFRESH_TIMEOUT", 1, defaults::refresh_timeout_max_seconds,
     "must be a number of seconds from 1 to 3600", &Settings::refresh_timeout_seconds},
}};

bool load_numbers(Settings& s, const EnvLookup& lookup, std::string& error) {
  for (const NumberSetting& setting : number_settings) {
    const char* text = lookup(setting.name);
    if (text != nullptr && !parse_number(text, setting.low, setting.high, s.*setting.field)) {
      error = bad(setting.name, setting.problem);
      return false;
    }
  }
  if (s.broker_backoff_cap_ms < s.broker_backoff_base_ms) {
    error = bad("DUNECRAWL_BROKER_BACKOFF_CAP", "must not be less than DUNECRAWL_BROKER_BACKOFF_BASE");
    return false;
  }
  return true;
}

// The node list, once the default port is known.
bool load_broker_nodes(Settings& s, const EnvLookup& lookup, std::string& error) {
  const char* list = lookup("DUNECRAWL_BROKER_HOST");
  if (list == nullptr || *list == '\0') {
    error = bad("DUNECRAWL_BROKER_HOST", "is required (the broker's address or host name, or a list of them)");
    return false;
  }
  std::string problem;
  if (!parse_broker_nodes(list, s.broker_port, s.broker_nodes, problem)) {
    error = bad("DUNECRAWL_BROKER_HOST", problem);
    return false;
  }
  return true;
}

// The service manager's watchdog, as systemd hands it over: the period in
// WATCHDOG_USEC, meant for the process in WATCHDOG_PID when that is set (a
// variable inherited by a child is not the child's).
bool load_service_watchdog(Settings& s, const EnvLookup& lookup, std::string& error) {
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const char* usec = lookup("WATCHDOG_USEC");
  if (usec == nullptr) return true;
  if (!parse_number<std::int64_t>(usec, 1, most, s.service_watchdog_usec)) {
    error = bad("WATCHDOG_USEC", "must be a positive number of microseconds");
    return false;
  }
  std::int64_t pid = 0;
  const char* for_pid = lookup("WATCHDOG_PID");
  if (for_pid != nullptr && (!parse_number<std::int64_t>(for_pid, 1, most, pid) || pid != getpid()))
    s.service_watchdog_usec = 0;
  return true;
}

// The service manager joins several runtime directories with ":"; the
// first is ours.
std::string first_directory(std::string_view list) { return std::string(list.substr(0, list.find(':'))); }

// The topic is used for subscribing and publishing, so it must be a valid
// topic name without wildcards.
const char* device_id_problem(const std::string& id) {
  if (id.empty()) return "must not be empty";
  if (id.find_first_of("+#") != std::string::npos) return "must not contain \"+\" or \"#\"";
  if (id.size() > 65535 || mosquitto_validate_utf8(id.c_str(), static_cast<int>(id.size())) != MOSQ_ERR_SUCCESS)
    return "is not a valid MQTT topic name";
  return nullptr;
}

// C stdio, not file streams: the first C++ stream maps in the iostream
// locale machinery, about half a mebibyte of resident memory on the board.
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// A directory opens as well, and fails only when it is read.
bool readable(const std::string& path) {
  const File file(std::fopen(path.c_str(), "r"));
  struct stat info {};
  return file && fstat(fileno(file.get()), &info) == 0 && !S_ISDIR(info.st_mode);
}

// The TLS files: the client certificate and key come as a pair, and only
// with a CA bundle to check the broker against.
bool load_tls(Settings& s, const EnvLookup& lookup, std::string& error) {
  for (auto [name, field] : {std::pair{"DUNECRAWL_BROKER_CAFILE", &s.broker_cafile},
                             std::pair{"DUNECRAWL_BROKER_CERTFILE", &s.broker_certfile},
                             std::pair{"DUNECRAWL_BROKER_KEYFILE", &s.broker_keyfile}}) {
    const char* path = lookup(name);
    if (path == nullptr) continue;
    *field = path;
    if (!readable(*field)) {
      error = bad(name, "cannot be read");
      return false;
    }
  }
  if (!s.broker_certfile.empty() && s.broker_keyfile.empty()) {
    error = bad("DUNECRAWL_BROKER_KEYFILE", "is required with DUNECRAWL_BROKER_CERTFILE");
    return false;
  }
  if (!s.broker_keyfile.empty() && s.broker_certfile.empty()) {
    error = bad("DUNECRAWL_BROKER_CERTFILE", "is required with DUNECRAWL_BROKER_KEYFILE");
    return false;
  }
  if (!s.broker_certfile.empty() && s.broker_cafile.empty()) {
    error = bad("DUNECRAWL_BROKER_CAFILE", "is required when a client certificate is given");
    return false;
  }
  return true;
}

bool read_first_line(const char* path, std::string& line) {
  const File file(std::fopen(path, "r"));
  if (!file) return false;
  line.clear();
  for (int c = 0; (c = std::fgetc(file.get())) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  if (std::ferror(file.get()) != 0) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The session agent's socket, and its user's uid, looked up once.
bool load_session_user(Settings& s, const EnvLookup& lookup, std::string& error) {
  if (const char* socket = lookup("DUNECRAWL_SESSION_SOCKET")) s.session_socket = socket;
  if (!session_socket_path_ok(s.session_socket)) {
    error = bad("DUNECRAWL_SESSION_SOCKET", "must be the absolute path of a socket, of at most 107 bytes");
    return false;
  }
  const char* name = lookup("DUNECRAWL_SESSION_USER");
  if (name == nullptr || *name == '\0') return true;
  if (!session_user_id(name, s.session_uid)) {
    error = bad("DUNECRAWL_SESSION_USER", "is not a user of this system");
    return false;
  }
  s.has_session_user = true;
  return true;
}

}  // namespace

bool settings_load(Settings& out, const EnvLookup& lookup, std::string& error) {
  Settings s;
  auto text = [&](const char* name, std::string& field) {
    if (const char* value = lookup(name)) field = value;
  };

  if (!load_numbers(s, lookup, error)) return false;
  if (!load_broker_nodes(s, lookup, error)) return false;
  if (const char* user = lookup("DUNECRAWL_BROKER_USER")) {
    s.has_broker_user = true;
    s.broker_user = user;
  }
  const char* password = lookup("DUNECRAWL_BROKER_PASSWORD");
  const char* password_file = lookup("DUNECRAWL_BROKER_PASSWORD_FILE");
  if (password && password_file) {
    error = bad("DUNECRAWL_BROKER_PASSWORD_FILE", "must not be set together with DUNECRAWL_BROKER_PASSWORD");
    return false;
  }
  if (password) {
    s.has_broker_password = true;
    s.broker_password = password;
  } else if (password_file) {
    if (!read_first_line(password_file, s.broker_password)) {
      error = bad("DUNECRAWL_BROKER_PASSWORD_FILE", "cannot be read");
      return false;
    }
    s.has_broker_password = true;
  }
  if (s.has_broker_password && !s.has_broker_user) {
    error = bad("DUNECRAWL_BROKER_USER", "is required when a broker password is given");
    return false;
  }
  if (!load_tls(s, lookup, error)) return false;

  text("DUNECRAWL_DEVICE_ID", s.device_id);
  if (const char* problem = device_id_problem(s.device_id)) {
    error = bad("DUNECRAWL_DEVICE_ID", problem);
    return false;
  }
  text("DUNECRAWL_CONTROL_PORT", s.control_port);
  text("DUNECRAWL_GPS_PORT", s.gps_port);
  text("DUNECRAWL_VIEWER_HOST", s.viewer_host);
  text("DUNECRAWL_VIEWER_DEVICE_ID", s.viewer_device_id);
  text("DUNECRAWL_DISPLAY", s.display);
  text("DUNECRAWL_BROWSER", s.browser);
  text("DUNECRAWL_REFRESH_SCRIPT", s.refresh_script);
  if (!load_session_user(s, lookup, error)) return false;
  if (!load_service_watchdog(s, lookup, error)) return false;
  if (const char* runtime = lookup("RUNTIME_DIRECTORY")) s.runtime_directory = first_directory(runtime);

  out = std::move(s);
  return true;
}
