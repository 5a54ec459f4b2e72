#include "settings.h"

#include "whole_number.h"

#include <mosquitto.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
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

// The numeric settings: each a name, its range and where its value goes.
struct NumberSetting {
  const char* name;
  int low;
  int high;
  const char* problem;
  void (*set)(Settings& s, int value);
};
// The largest MQTT packet: a remaining length of 268435455 bytes and the
// 5 bytes before it.
constexpr int largest_mqtt_packet = 268435460;
constexpr std::array<NumberSetting, 7> number_settings{{
    {"DUNECRAWL_BROKER_PORT", 1, 65535, "must be a number from 1 to 65535",
     [](Settings& s, int value) { s.broker.port = value; }},
    // The client library takes no keep-alive under 5 s; MQTT none over 65535.
    {"DUNECRAWL_BROKER_KEEP_ALIVE", 5, 65535, "must be a number of seconds from 5 to 65535",
     [](Settings& s, int value) { s.broker.keep_alive_seconds = value; }},
    {"DUNECRAWL_BROKER_CONNECT_TIMEOUT", 1, 3600, "must be a number of seconds from 1 to 3600",
     [](Settings& s, int value) { s.broker.connect_timeout_seconds = value; }},
    // Under 10 ms a fleet's return is one spike again; over an hour a car
    // waits longer for its broker than anyone waits for the car.
    {"DUNECRAWL_BROKER_BACKOFF_BASE", 10, 3600000, "must be a number of milliseconds from 10 to 3600000",
     [](Settings& s, int value) { s.broker.backoff.base = std::chrono::milliseconds(value); }},
    {"DUNECRAWL_BROKER_BACKOFF_CAP", 10, 3600000, "must be a number of milliseconds from 10 to 3600000",
     [](Settings& s, int value) { s.broker.backoff.cap = std::chrono::milliseconds(value); }},
    // Below 1 KiB a command with long member names would no longer fit.
    {"DUNECRAWL_MAX_PACKET_SIZE", 1024, largest_mqtt_packet, "must be a number of bytes from 1024 to 268435460",
     [](Settings& s, int value) { s.broker.max_packet_size = value; }},
    {"DUNECRAWL_REFRESH_TIMEOUT", 1, refresh_timeout_max_seconds, "must be a number of seconds from 1 to 3600",
     [](Settings& s, int value) { s.camera.refresh_timeout = std::chrono::seconds(value); }},
}};

bool load_numbers(Settings& s, const EnvLookup& lookup, std::string& error) {
  for (const NumberSetting& setting : number_settings) {
    const char* text = lookup(setting.name);
    if (text == nullptr) continue;
    const std::optional<int> value = parse_whole_number(text, setting.low, setting.high);
    if (!value) {
      error = bad(setting.name, setting.problem);
      return false;
    }
    setting.set(s, *value);
  }
  if (s.broker.backoff.cap < s.broker.backoff.base) {
    error = bad("DUNECRAWL_BROKER_BACKOFF_CAP", "must not be less than DUNECRAWL_BROKER_BACKOFF_BASE");
    return false;
  }
  return true;
}

bool has_blank(std::string_view text) { return text.find_first_of(" \t\n\v\f\r") != std::string_view::npos; }

// The node list, once the default port is known.
bool load_broker_nodes(Settings& s, const EnvLookup& lookup, std::string& error) {
  const char* list = lookup("DUNECRAWL_BROKER_HOST");
  if (list == nullptr || *list == '\0') {
    error = bad("DUNECRAWL_BROKER_HOST", "is required (the broker's address or host name, or a list of them)");
    return false;
  }
  // No host name holds a blank: one here is a comment or a stray space,
  // which the service manager leaves in the value.
  if (has_blank(list)) {
    error = bad("DUNECRAWL_BROKER_HOST",
                "must not hold spaces (a comment in the environment file must stand on a line of its own)");
    return false;
  }
  std::string problem;
  if (!parse_broker_nodes(list, s.broker.port, s.broker.nodes, problem)) {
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
  const std::optional<std::int64_t> period =
      parse_whole_number<std::int64_t>(usec, 1, defaults::service_watchdog_max_usec);
  if (!period) {
    error = bad("WATCHDOG_USEC", "must be a number of microseconds from 1 to 86400000000 (a day)");
    return false;
  }
  s.service_watchdog_usec = *period;
  const char* for_pid = lookup("WATCHDOG_PID");
  if (for_pid != nullptr && parse_whole_number<std::int64_t>(for_pid, 1, most) != getpid()) s.service_watchdog_usec = 0;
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
  // Brokers keep topics that start with "$" for themselves: commands on
  // one would never arrive.
  if (id.starts_with('$')) return "must not start with \"$\" (the broker's own topics)";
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
  BrokerSettings& b = s.broker;
  for (auto [name, field] :
       {std::pair{"DUNECRAWL_BROKER_CAFILE", &b.cafile}, std::pair{"DUNECRAWL_BROKER_CERTFILE", &b.certfile},
        std::pair{"DUNECRAWL_BROKER_KEYFILE", &b.keyfile}}) {
    const char* path = lookup(name);
    if (path == nullptr) continue;
    *field = path;
    if (!readable(*field)) {
      error = bad(name, "cannot be read");
      return false;
    }
  }
  if (!b.cafile.empty() && !file_holds_pem(b.cafile, "CERTIFICATE-----")) {
    error = bad("DUNECRAWL_BROKER_CAFILE", "holds no certificate (a PEM file with \"-----BEGIN CERTIFICATE-----\")");
    return false;
  }
  if (!b.certfile.empty() && b.keyfile.empty()) {
    error = bad("DUNECRAWL_BROKER_KEYFILE", "is required with DUNECRAWL_BROKER_CERTFILE");
    return false;
  }
  if (!b.keyfile.empty() && b.certfile.empty()) {
    error = bad("DUNECRAWL_BROKER_CERTFILE", "is required with DUNECRAWL_BROKER_KEYFILE");
    return false;
  }
  if (!b.certfile.empty() && b.cafile.empty()) {
    error = bad("DUNECRAWL_BROKER_CAFILE", "is required when a client certificate is given");
    return false;
  }
  return true;
}

enum class LineRead { ok, unreadable, too_long };

// The first line, of at most `most` bytes (a line feed and a carriage
// return before it not counted): a file without a line feed, /dev/zero
// say, is read no further.
LineRead read_first_line(const char* path, std::size_t most, std::string& line) {
  const File file(std::fopen(path, "r"));
  if (!file) return LineRead::unreadable;
  line.clear();
  int c = 0;
  while ((c = std::fgetc(file.get())) != EOF && c != '\n') {
    if (line.size() == most + 1) return LineRead::too_long;
    line.push_back(static_cast<char>(c));
  }
  if (std::ferror(file.get()) != 0) return LineRead::unreadable;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.size() > most ? LineRead::too_long : LineRead::ok;
}

bool load_password_file(Settings& s, const char* path, std::string& error) {
  std::string password;
  switch (read_first_line(path, defaults::password_max_bytes, password)) {
    case LineRead::ok:
      s.broker.password = std::move(password);
      return true;
    case LineRead::unreadable:
      error = bad("DUNECRAWL_BROKER_PASSWORD_FILE", "cannot be read");
      break;
    case LineRead::too_long:
      error = bad("DUNECRAWL_BROKER_PASSWORD_FILE", "has a first line longer than 65535 bytes");
      break;
  }
  return false;
}

// The trace level's names, as DUNECRAWL_TRACE takes them.
bool load_trace_level(Settings& s, const EnvLookup& lookup, std::string& error) {
  const char* level = lookup("DUNECRAWL_TRACE");
  if (level == nullptr) return true;
  for (auto [name, value] : {std::pair{"all", TraceLevel::all}, std::pair{"commands", TraceLevel::commands},
                             std::pair{"errors", TraceLevel::errors}}) {
    if (std::string_view(level) == name) {
      s.trace_level = value;
      return true;
    }
  }
  error = bad("DUNECRAWL_TRACE", "must be all, commands or errors");
  return false;
}

// The words of a command line to run: a set but blank command names no
// program, and is a mistake rather than a wish for none.
bool load_command(const EnvLookup& lookup, const char* name, std::string& field, std::string& error) {
  const char* value = lookup(name);
  if (value == nullptr) return true;
  if (std::string_view(value).find_first_not_of(" \t\n\v\f\r") == std::string_view::npos) {
    error = bad(name, "names no program (unset it to have none)");
    return false;
  }
  field = value;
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
  uid_t uid = 0;
  if (!session_user_id(name, uid)) {
    error = bad("DUNECRAWL_SESSION_USER", "is not a user of this system");
    return false;
  }
  s.session_uid = uid;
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
    if (*user == '\0') {
      error = bad("DUNECRAWL_BROKER_USER", "must not be empty (unset it to connect without a user name)");
      return false;
    }
    s.broker.user = user;
  }
  const char* password = lookup("DUNECRAWL_BROKER_PASSWORD");
  const char* password_file = lookup("DUNECRAWL_BROKER_PASSWORD_FILE");
  if (password && password_file) {
    error = bad("DUNECRAWL_BROKER_PASSWORD_FILE", "must not be set together with DUNECRAWL_BROKER_PASSWORD");
    return false;
  }
  if (password) {
    s.broker.password = password;
  } else if (password_file && !load_password_file(s, password_file, error)) {
    return false;
  }
  if (s.broker.password && !s.broker.user) {
    error = bad("DUNECRAWL_BROKER_USER", "is required when a broker password is given");
    return false;
  }
  if (!load_tls(s, lookup, error)) return false;

  text("DUNECRAWL_DEVICE_ID", s.broker.device_id);
  if (const char* problem = device_id_problem(s.broker.device_id)) {
    error = bad("DUNECRAWL_DEVICE_ID", problem);
    return false;
  }
  text("DUNECRAWL_CONTROL_PORT", s.control_port);
  text("DUNECRAWL_GPS_PORT", s.gps_port);
  text("DUNECRAWL_VIEWER_HOST", s.camera.viewer_host);
  text("DUNECRAWL_VIEWER_DEVICE_ID", s.camera.viewer_device_id);
  text("DUNECRAWL_DISPLAY", s.camera.display);
  if (!load_command(lookup, "DUNECRAWL_BROWSER", s.camera.browser, error)) return false;
  if (!load_command(lookup, "DUNECRAWL_REFRESH_SCRIPT", s.camera.refresh_script, error)) return false;
  if (!load_session_user(s, lookup, error)) return false;
  if (!load_trace_level(s, lookup, error)) return false;
  if (!load_service_watchdog(s, lookup, error)) return false;
  if (const char* runtime = lookup("RUNTIME_DIRECTORY")) s.runtime_directory = first_directory(runtime);

  out = std::move(s);
  return true;
}

std::span<const SettingInfo> setting_table() {
  static constexpr std::array<SettingInfo, 25> table{{
      {"DUNECRAWL_BROKER_HOST", "", "broker address or host name, or host[:port] nodes, comma-separated (required)"},
      {"DUNECRAWL_BROKER_PORT", "1883", "port of every node listed without one"},
      {"DUNECRAWL_BROKER_BACKOFF_BASE", "500", "ms, the most the first wait before reconnecting may be"},
      {"DUNECRAWL_BROKER_BACKOFF_CAP", "10000", "ms, the most any wait before reconnecting may be"},
      {"DUNECRAWL_BROKER_USER", "", "broker user name"},
      {"DUNECRAWL_BROKER_PASSWORD", "", "broker password"},
      {"DUNECRAWL_BROKER_PASSWORD_FILE", "", "file whose first line is the password"},
      {"DUNECRAWL_BROKER_CAFILE", "", "CA bundle; set: TLS with certificate and host-name checks"},
      {"DUNECRAWL_BROKER_CERTFILE", "", "client certificate, with the key"},
      {"DUNECRAWL_BROKER_KEYFILE", "", "client key, with the certificate"},
      {"DUNECRAWL_BROKER_KEEP_ALIVE", "60", "MQTT keep-alive in seconds"},
      {"DUNECRAWL_BROKER_CONNECT_TIMEOUT", "10", "seconds a connection may wait for the broker's answer"},
      {"DUNECRAWL_MAX_PACKET_SIZE", "65536", "the largest MQTT packet the broker may send, in bytes"},
      {"DUNECRAWL_DEVICE_ID", defaults::device_id, "MQTT topic and the status document's ID"},
      {"DUNECRAWL_CONTROL_PORT", defaults::control_port, "serial port of the control board"},
      {"DUNECRAWL_GPS_PORT", defaults::gps_port, "serial port of the GPS receiver"},
      {"DUNECRAWL_TRACE", "all", "trace lines: all, commands (no GPS or status document lines) or errors (none)"},
      {"DUNECRAWL_VIEWER_HOST", "", "host[:port] of the HTTPS camera viewer page; unset: no viewer"},
      {"DUNECRAWL_VIEWER_DEVICE_ID", defaults::viewer_device_id, "camera device in the viewer URL"},
      {"DUNECRAWL_DISPLAY", defaults::display, "DISPLAY of the viewer and the refresh script"},
      {"DUNECRAWL_BROWSER", "", "the viewer command's words before the URL; unset: no viewer"},
      {"DUNECRAWL_REFRESH_SCRIPT", "", "run on a code-2 command; unset: none"},
      {"DUNECRAWL_REFRESH_TIMEOUT", "30", "seconds the refresh script may run"},
      {"DUNECRAWL_SESSION_USER", "", "desktop user whose session agent starts the viewer and the script"},
      {"DUNECRAWL_SESSION_SOCKET", default_session_socket, "socket path where the daemon waits for the agent"},
  }};
  return table;
}

bool file_holds_pem(const std::string& path, std::string_view label_end) {
  constexpr std::size_t most = std::size_t{1} << 20;
  const File file(std::fopen(path.c_str(), "r"));
  if (!file) return false;
  // PEM lines are 64 characters; a longer one is read in pieces, none of
  // which starts a block.
  std::array<char, 256> buffer{};
  for (std::size_t seen = 0; seen < most && std::fgets(buffer.data(), static_cast<int>(buffer.size()), file.get());) {
    std::string_view line(buffer.data());
    seen += line.size();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("-----BEGIN ") && line.ends_with(label_end)) return true;
  }
  return false;
}
