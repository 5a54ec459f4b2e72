#include "settings.h"

#include <mosquitto.h>

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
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

// A whole decimal number from `min` to `max`, nothing before or after it.
bool parse_number(std::string_view text, int min, int max, int& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && value >= min && value <= max;
}

bool parse_port(std::string_view text, int& port) { return parse_number(text, 1, 65535, port); }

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

}  // namespace

bool settings_load(Settings& out, const EnvLookup& lookup, std::string& error) {
  Settings s;
  auto text = [&](const char* name, std::string& field) {
    if (const char* value = lookup(name)) field = value;
  };

  text("DUNECRAWL_BROKER_HOST", s.broker_host);
  if (s.broker_host.empty()) {
    error = bad("DUNECRAWL_BROKER_HOST", "is required (the broker's address or host name)");
    return false;
  }
  if (const char* port = lookup("DUNECRAWL_BROKER_PORT"); port && !parse_port(port, s.broker_port)) {
    error = bad("DUNECRAWL_BROKER_PORT", "must be a number from 1 to 65535");
    return false;
  }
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
  if (const char* timeout = lookup("DUNECRAWL_REFRESH_TIMEOUT");
      timeout && !parse_number(timeout, 1, defaults::refresh_timeout_max_seconds, s.refresh_timeout_seconds)) {
    error = bad("DUNECRAWL_REFRESH_TIMEOUT", "must be a number of seconds from 1 to 3600");
    return false;
  }
  if (const char* runtime = lookup("RUNTIME_DIRECTORY")) s.runtime_directory = first_directory(runtime);

  out = std::move(s);
  return true;
}
