// Settings of the daemon: compile-time defaults, replaced at start by the
// DUNECRAWL_* variables of the process environment (the service's
// EnvironmentFile), the service manager's watchdog period (WATCHDOG_USEC,
// which systemd sets) and the runtime directory that the service manager
// names in RUNTIME_DIRECTORY.
//
// Threads: main thread only, first thing at start. No module reads the
// settings themselves: main hands each one the values it needs.
#pragma once

#include "broker_settings.h"
#include "camera.h"
#include "output.h"
#include "script_run.h"
#include "session_socket.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace defaults {
inline constexpr const char* control_port = "/dev/ttyS3";
inline constexpr const char* gps_port = "/dev/ttyS0";
inline constexpr const char* viewer_device_id = "dunecrawl0004";
inline constexpr const char* display = ":0";
// No browser and no refresh script: under the service neither "sudo" nor a
// script under /home can work, so the deployer names them (or hands them to
// the session agent).
inline constexpr const char* browser = "";
inline constexpr const char* refresh_script = "";
// The longest first line taken from a password file: MQTT's own limit.
inline constexpr std::size_t password_max_bytes = 65535;
// The longest service manager's watchdog period taken: a day. Beyond it the
// period is a mistake, and its arithmetic would leave the clock's range.
inline constexpr std::int64_t service_watchdog_max_usec = 86'400'000'000;
}  // namespace defaults

struct Settings {
  BrokerSettings broker;
  std::string control_port = defaults::control_port;
  std::string gps_port = defaults::gps_port;
  CameraSettings camera{"",
                        defaults::viewer_device_id,
                        defaults::display,
                        defaults::browser,
                        defaults::refresh_script,
                        std::chrono::seconds{refresh_timeout_default_seconds}};
  // The desktop user whose session agent starts the viewer and the refresh
  // script (DUNECRAWL_SESSION_USER, looked up at start); unset: the daemon
  // starts them itself.
  std::optional<uid_t> session_uid;
  std::string session_socket = default_session_socket;  // where the agent connects
  // The service manager's watchdog period; 0 when it keeps no watchdog on
  // this process.
  std::int64_t service_watchdog_usec = 0;
  TraceLevel trace_level = TraceLevel::all;
  // The service's runtime directory (RUNTIME_DIRECTORY, set by the service
  // manager), which keeps the stop state across restarts; empty: none.
  std::string runtime_directory;
};

// Looks up one environment variable; nullptr when it is unset.
using EnvLookup = std::function<const char*(const char* name)>;

// Fills `out` from the environment. On a bad setting returns false and puts
// into `error` one line naming the variable and what is wrong with it; the
// line never holds the password.
bool settings_load(Settings& out, const EnvLookup& lookup, std::string& error);

// One operator's setting as --help and --check show it: its name, its
// default as text (empty: unset, or required for DUNECRAWL_BROKER_HOST) and
// what it is, in a few words.
struct SettingInfo {
  std::string_view name;
  std::string_view default_text;
  std::string_view meaning;
};
// Every DUNECRAWL_* variable settings_load reads, in the README's order.
std::span<const SettingInfo> setting_table();

// True when the file has a PEM block whose label ends in `label_end`
// ("CERTIFICATE-----", "PRIVATE KEY-----"); only its first mebibyte is
// looked at.
bool file_holds_pem(const std::string& path, std::string_view label_end);
