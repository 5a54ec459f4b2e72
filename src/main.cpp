// dunecrawld: the process entry. main runs the start-up sequence, one call
// per step, hands each module the settings it needs, starts the workers and
// gives the main thread to the network loop. It holds no behaviour of its
// own beyond acting on each step's result.
//
// Layering: a module includes only modules below it in this list.
//   thread_annotations, clock, whole_number, json_tree, reconnect_backoff,
//   output_queue, output, session_socket, broker_nodes, receive_limit,
//   child_process, viewer_url
//   service_notify, service_liveness, name_lookup, link_presence,
//   broker_settings, script_run
//   device_state, session_link, link_state, channel_state
//   standard_streams, crash_stop
//   gps (GNRMC parser), serial_port, address, address_watch, camera,
//   stop_state, node_rotation
//   settings
//   gps_reader, board_reader, control_port, refresh, settings_check
//   command_handlers, watchdog, command_turn
//   command_intake, shutdown
//   broker_link
//   status
//   main
// The session agent (src/agent/) is a program of its own over
// session_socket, viewer_url, child_process, script_run, clock, output and
// whole_number.
//
// Threads: main runs in the main thread. The signal thread starts as soon
// as the ports are open (shutdown.h). Workers, in start order:
// 1 control-board reader, 2 watchdog, 3 status heartbeat, 4 GPS reader,
// 5 viewer launch, 6 camera refresh, 7 session agent link (see
// device_state.h for what they share). Worker 2 (through its StopWatchdog)
// and the signal thread are handed the ControlPort. The output writer (output.h) starts before them
// all and shares no device state.
//
// Ownership: main builds the objects that hold the daemon's state from the
// settings and keeps them for the process's life, handing each to the
// threads that use it: the output and the service manager (installed once,
// as every module prints and reports its state through them), the
// ControlPort, the StopStateFile and the CommandIntake that drives them
// (held by the broker link), the stop watchdog, the broker link, the session
// link, the refresh worker, the viewer launch and the status heartbeat. Only
// the variables the system names as shared stay at file scope
// (device_state.h), besides the crash-time stop's, which a signal handler
// must reach (crash_stop.h).
#include "address.h"
#include "board_reader.h"
#include "broker_link.h"
#include "camera.h"
#include "clock.h"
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
#include <optional>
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

// Starts the workers in order, up to the first that fails (reported); those
// already started keep running. Nothing joins them: most never end, and the
// process exits under them, so each is detached at once (the viewer launch,
// and the session link when no session user is set, end on their own and
// are let go).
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
Settings load_settings(Output& output) {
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
  output.set_trace(settings.trace_level);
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

BrokerLink broker_link(const Settings& s, CommandIntake& intake, const StopWatchdog& watchdog) {
  return BrokerLink{s.broker, intake, watchdog, ServiceLiveness(std::chrono::microseconds(s.service_watchdog_usec)),
                    system_jitter()};
}

// Ends the process once the broker link cannot go on.
[[noreturn]] void end_without_broker_link(BrokerLink& link) {
  mqtt_clean(link);
  std::exit(exit_link_lost);
}

// Starts the link's first attempt; a link that cannot start ends the
// process.
void start_broker_link(BrokerLink& link) {
  if (mqtt_init(link) < 0) end_without_broker_link(link);
  switch (mqtt_create(link)) {
    case LinkStart::started:
      return;
    case LinkStart::tls_refused:
      std::exit(exit_bad_setting);
    case LinkStart::no_client:
      end_without_broker_link(link);
  }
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
  // Static: the atexit flush and the threads still printing while std::exit
  // runs use it, and run_option returns from main.
  static constinit Output output;
  output_install(output);
  standard_streams_open();
  if (argc > 1) return run_option({argv + 1, argv + argc});
  output.start(std::getenv("JOURNAL_STREAM"));
  // This and the objects below live until the process exits: main never
  // returns, and std::exit destroys none of its locals. The workers, the
  // signal thread and the client's callbacks hold on to them.
  const Settings settings = load_settings(output);
  shutdown_signals_block();
  shutdown_on_crash();
  ControlPort control_port{settings.control_port, fd1};
  StopStateFile stop_state{settings.runtime_directory};
  // Without a socket (reported) there is no viewer and no refresh script
  // until the daemon restarts.
  std::optional<SessionLink> session;
  if (settings.session_uid) session.emplace(*settings.session_uid, settings.session_socket);
  SessionLink* const agent = session ? &*session : nullptr;
  RefreshWorker refresh(settings.camera, agent);
  CommandIntake intake{control_port, stop_state, [&refresh] { refresh.request(); }};
  StopWatchdog watchdog{control_port};
  BrokerLink link = broker_link(settings, intake, watchdog);
  gStart = monotonic_seconds();
  ServiceManager service_manager;
  // A socket that cannot be used is reported; the daemon runs unsupervised.
  service_manager.open(std::getenv("NOTIFY_SOCKET"));
  service_manager_install(service_manager);
  // Reported where it failed. The daemon runs on without a missing port,
  // which is retried: the operator still gets its status, and frames to a
  // missing port are lost.
  const OpenedPorts ports = serial_Init(port_paths(settings));
  name_ports(settings, ports);
  control_port.attach(ports.control);
  // Worker 4 reads it for as long as the process lives.
  GpsPort gps_port{settings.gps_port};
  restart_stop(control_port, stop_state.load());
  StopOnSignal stop_on_signal{control_port, refresh,
                              [&link](std::chrono::milliseconds budget) { link.farewell(budget); }};
  shutdown_start(stop_on_signal);
  start_broker_link(link);
  service_notify("READY=1");
  AddressDiscovery addresses;
  // A failure is reported; the status documents carry an empty address.
  ipaddr(addresses);
  ViewerLaunch viewer{settings.camera, agent};
  StatusHeartbeat heartbeat(settings.broker.device_id, addresses, link);
  mqtt_wirte(heartbeat);
  // A worker that fails to start is reported; those that started keep
  // running and the network loop still takes commands.
  thread_start({{{serial_usart1, nullptr},
                 {AppExit, &watchdog},
                 {Mqttbeat, &heartbeat},
                 {serial_usart2, &gps_port},
                 {opensh, &viewer},
                 {refresh_worker, &refresh},
                 {session_listener, agent}}});
  mqtt_cycle(link);
  end_without_broker_link(link);
}
