// dunecrawld: the process entry. main runs the start-up sequence, one call
// per step, hands each module the settings it needs, starts the workers and
// gives the main thread to the network loop. It holds no behaviour of its
// own beyond acting on each step's result.
//
// Ownership: main builds the objects that hold the car's state, from the
// settings, and keeps them for the process's life: the ControlPort, the
// StopStateFile and the CommandIntake that drives them (held by the broker
// link), and what the workers and the signal thread are handed. Only the
// variables the system names as shared stay at file scope (device_state.h),
// besides the crash-time stop's, which a signal handler must reach
// (crash_stop.h).
//
// Layering: a module includes only modules below it in this list.
//   thread_annotations, clock, reconnect_backoff, output_queue, output,
//   session_socket, broker_nodes, receive_limit, settings
//   service_notify, service_liveness, name_lookup, link_presence
//   device_state, session_link, link_state, channel_state
//   standard_streams, crash_stop
//   gps (GNRMC parser), serial_port, address, address_watch, camera,
//   stop_state, node_rotation
//   gps_reader, board_reader, control_port, script_run, refresh,
//   settings_check
//   command_handlers, watchdog, command_turn
//   command_intake, shutdown
//   broker_link
//   status
//   main
//
// Threads: main runs in the main thread. The signal thread starts as soon
// as the ports are open (shutdown.h). Workers, in start order:
// 1 control-board reader, 2 watchdog, 3 status heartbeat, 4 GPS reader,
// 5 viewer launch, 6 camera refresh, 7 session agent link (see
// device_state.h for what they share). Worker 2 and the signal thread are
// handed the ControlPort. The output writer (output.h) starts before them
// all and shares no device state.
#include "address.h"
#include "board_reader.h"
#include "broker_link.h"
#include "camera.h"
#include "clock.h"
#include "command_intake.h"
#include "control_port.h"
#include "device_state.h"
#include "gps_reader.h"
#include "output.h"
#include "refresh.h"
#include "serial_port.h"
#include "service_notify.h"
#include "session_link.h"
#include "settings.h"
#include "settings_check.h"
#include "shutdown.h"
#include "standard_streams.h"
#include "status.h"
#include "stop_state.h"
#include "watchdog.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// The package's version and where the service's settings files are, from
// the build (packaging/CMakeLists.txt).
#ifndef DUNECRAWL_VERSION
#define DUNECRAWL_VERSION "unknown"
#endif
#ifndef DUNECRAWL_DEFAULTS_FILE
#define DUNECRAWL_DEFAULTS_FILE "/usr/share/dunecrawl/defaults.env"
#endif
#ifndef DUNECRAWL_SETTINGS_DIR
#define DUNECRAWL_SETTINGS_DIR "/etc/dunecrawl"
#endif

namespace {

// A bad setting: the service manager leaves the daemon stopped until the
// file is fixed.
constexpr int exit_bad_setting = 2;
// The broker link is gone for good: the service manager starts us afresh.
constexpr int exit_link_lost = 1;

struct Worker {
  void* (*entry)(void*);
  void* argument;
};
constexpr int worker_count = 7;

// Starts the workers in order, up to the first that fails (reported).
// Those already started keep running. Nothing joins them: most never end,
// and the process exits under them, so each is detached at once (the
// viewer launch, and the session link when no session user is set, end on
// their own and are let go).
void thread_start(const std::array<Worker, worker_count>& workers) {
  for (int i = 0; i < worker_count; ++i) {
    const Worker& worker = workers[static_cast<std::size_t>(i)];
    pthread_t id{};
    const int error = pthread_create(&id, nullptr, worker.entry, worker.argument);
    if (error != 0) {
      report_error("Failed to create thread " + std::to_string(i + 1), error);
      return;
    }
    pthread_detach(id);
  }
}

// Reads the settings; a bad one ends the process before anything is opened.
Settings load_settings() {
  Settings settings;
  std::string error;
  if (!settings_load(
          settings, [](const char* name) { return std::getenv(name); }, error) ||
      !settings_workable(settings, error)) {
    report({error});
    std::exit(exit_bad_setting);
  }
  // Taken, yet perhaps not as meant: a refused setting's one line says enough.
  for (const std::string& warning : environment_warnings(environment_map(environ))) report({warning});
  output_set_trace(settings.trace_level);
  // Children inherit the environment, and /proc shows the initial one: the
  // password is wiped from both once the settings hold their copy.
  if (char* password = std::getenv("DUNECRAWL_BROKER_PASSWORD")) std::memset(password, 0, std::strlen(password));
  unsetenv("DUNECRAWL_BROKER_PASSWORD");
  return settings;
}

PortPaths port_paths(const Settings& s) { return PortPaths{s.control_port, s.gps_port}; }

// Beside the system's "open serial port: ..." line, which names neither:
// which port, its setting and its path; and each port's part of the
// service manager's status line.
void name_ports(const Settings& s, const OpenedPorts& ports) {
  const struct {
    StatusPart part;
    std::string_view what;
    std::string_view variable;
    const std::string& path;
    PortOpen opened;
  } named[] = {{StatusPart::control_port, "control port", "DUNECRAWL_CONTROL_PORT", s.control_port, ports.control},
               {StatusPart::gps_port, "GPS port", "DUNECRAWL_GPS_PORT", s.gps_port, ports.gps}};
  for (const auto& port : named) {
    if (port.opened.fd >= 0) {
      service_status(port.part, port.path + ": open");
      continue;
    }
    const ErrorText reason(port.opened.error);
    report({"the ", port.what, " (", port.variable, ") ", port.path, " cannot be opened: ", reason,
            "; the daemon tries again"});
    service_status(port.part, port.path + ": missing: " + std::string(std::string_view(reason)));
  }
}

CameraSettings camera_settings(const Settings& s) {
  return CameraSettings{s.viewer_host, s.viewer_device_id, s.display,
                        s.browser,     s.refresh_script,   std::chrono::seconds{s.refresh_timeout_seconds}};
}

BrokerLink broker_link(const Settings& s, CommandIntake& intake) {
  BrokerSettings broker{
      s.broker_nodes,
      {std::chrono::milliseconds(s.broker_backoff_base_ms), std::chrono::milliseconds(s.broker_backoff_cap_ms)},
      s.broker_keep_alive_seconds,
      s.broker_connect_timeout_seconds,
      s.max_packet_size,
      s.has_broker_user,
      s.broker_user,
      s.has_broker_password,
      s.broker_password,
      s.broker_cafile,
      s.broker_certfile,
      s.broker_keyfile,
      s.device_id};
  return BrokerLink{std::move(broker), intake, ServiceLiveness(std::chrono::microseconds(s.service_watchdog_usec)),
                    system_jitter()};
}

// Ends the process once the broker link cannot go on.
[[noreturn]] void end_without_broker_link() {
  mqtt_clean(mosq);
  std::exit(exit_link_lost);
}

// --version, --help or --check [--environment | FILE...] (by default the
// service's files, with the environment on top), instead of the daemon;
// the exit status.
int run_option(const std::vector<std::string_view>& words) {
  if (words.size() == 1 && words[0] == "--version") {
    trace({"dunecrawld ", DUNECRAWL_VERSION});
    return 0;
  }
  if (words.size() == 1 && words[0] == "--help") {
    trace({settings_help()});
    return 0;
  }
  if (!words.empty() && words[0] == "--check") {
    // Under the unit the service manager has read the files into the
    // environment already, and the service's user may not read them.
    if (words.size() == 2 && words[1] == "--environment") return settings_check({}, environment_map(environ));
    std::vector<std::string> files(words.begin() + 1, words.end());
    if (files.empty()) files = service_settings_files(DUNECRAWL_DEFAULTS_FILE, DUNECRAWL_SETTINGS_DIR);
    return settings_check(files, environment_map(environ));
  }
  report({"usage: dunecrawld [--check [--environment | FILE...] | --help | --version]"});
  return exit_bad_setting;
}

}  // namespace

int main(int argc, char** argv) {
  standard_streams_open();
  if (argc > 1) return run_option({argv + 1, argv + argc});
  output_start(std::getenv("JOURNAL_STREAM"));
  // Both live until the process exits (main never returns): the workers and
  // the client's callbacks hold on to parts of them.
  const Settings settings = load_settings();
  shutdown_signals_block();
  shutdown_on_crash();
  // These too live until the process exits, handed to the threads and the
  // link that use them.
  CameraSettings camera = camera_settings(settings);
  ControlPort control_port{settings.control_port, fd1};
  StopStateFile stop_state{settings.runtime_directory};
  CommandIntake intake{control_port, stop_state, [&camera] { refresh_request(camera); }};
  BrokerLink link = broker_link(settings, intake);
  gStart = monotonic_seconds();
  // Reported; without it the daemon runs unsupervised.
  service_notify_open(std::getenv("NOTIFY_SOCKET"));
  // Reported where it failed. The daemon runs on without a missing port,
  // which is retried: the operator still gets its status, and frames to a
  // missing port are lost.
  const OpenedPorts ports = serial_Init(port_paths(settings));
  name_ports(settings, ports);
  control_port.attach(ports.control);
  // Worker 4 reads it for as long as the process lives.
  GpsPort gps_port{settings.gps_port};
  restart_stop(control_port, stop_state.load());
  StopOnSignal stop_on_signal{control_port, broker_farewell};
  shutdown_start(stop_on_signal);
  if (mqtt_init() < 0) end_without_broker_link();
  switch (mqtt_create(mosq, link)) {
    case LinkStart::started:
      break;
    case LinkStart::tls_refused:
      std::exit(exit_bad_setting);
    case LinkStart::no_client:
      end_without_broker_link();
  }
  service_notify("READY=1");
  // Reported; when it fails the status documents carry an empty address.
  ipaddr();
  // Reported; when it fails no viewer and no refresh script until the
  // daemon restarts.
  if (settings.has_session_user) session_link_open(settings.session_uid, settings.session_socket);
  mqtt_wirte(link.broker.topic);
  // When one fails, the workers that started keep running and the network
  // loop still takes commands.
  thread_start({{{serial_usart1, nullptr},
                 {AppExit, &control_port},
                 {Mqttbeat, &link.broker.topic},
                 {serial_usart2, &gps_port},
                 {opensh, &camera},
                 {refresh_worker, nullptr},
                 {session_listener, nullptr}}});
  mqtt_cycle(mosq, link);
  end_without_broker_link();
}
