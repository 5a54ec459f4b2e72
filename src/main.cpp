// dunecrawld: the process entry. main runs the start-up sequence, one call
// per step, hands each module the settings it needs, starts the workers and
// gives the main thread to the network loop. It holds no behaviour of its
// own beyond acting on each step's result.
//
// Layering: a module includes only modules below it in this list.
//   thread_annotations, clock, reconnect_backoff, output_queue, output,
//   session_socket, broker_nodes, settings
//   service_notify, service_liveness, name_lookup, link_presence
//   device_state, session_link, channel_state, link_state
//   standard_streams, crash_stop
//   gps (GNRMC parser), serial_port, address, address_watch, camera,
//   stop_state, node_rotation
//   gps_reader, board_reader, control_port, script_run, refresh
//   command_handlers, watchdog
//   command_intake, command_turn, shutdown
//   broker_link
//   status
//   main
//
// Threads: main runs in the main thread. The signal thread starts as soon
// as the ports are open (shutdown.h). Workers, in start order:
// 1 control-board reader, 2 watchdog, 3 status heartbeat, 4 GPS reader,
// 5 viewer launch, 6 camera refresh, 7 session agent link (see
// device_state.h for what they share). The output writer (output.h) starts before them all and shares no
// device state.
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
#include "shutdown.h"
#include "standard_streams.h"
#include "status.h"
#include "stop_state.h"
#include "watchdog.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
std::array<pthread_t, worker_count> thread{};

// Starts the workers in order; 0 when all run, otherwise the number of the
// first that failed. Those already started keep running. Nothing joins
// them: most never end, and the process exits under them, so each is
// detached at once (the viewer launch, and the session link when no
// session user is set, end on their own and are let go).
int thread_start(const std::array<Worker, worker_count>& workers) {
  for (int i = 0; i < worker_count; ++i) {
    const Worker& worker = workers[static_cast<std::size_t>(i)];
    pthread_t& id = thread[static_cast<std::size_t>(i)];
    const int error = pthread_create(&id, nullptr, worker.entry, worker.argument);
    if (error != 0) {
      report_error("Failed to create thread " + std::to_string(i + 1), error);
      return i + 1;
    }
    pthread_detach(id);
  }
  return 0;
}

// Reads the settings; a bad one ends the process before anything is opened.
Settings load_settings() {
  Settings settings;
  std::string error;
  if (!settings_load(
          settings, [](const char* name) { return std::getenv(name); }, error)) {
    report({error});
    std::exit(exit_bad_setting);
  }
  // Children inherit the environment, and /proc shows the initial one: the
  // password is wiped from both once the settings hold their copy.
  if (char* password = std::getenv("DUNECRAWL_BROKER_PASSWORD")) std::memset(password, 0, std::strlen(password));
  unsetenv("DUNECRAWL_BROKER_PASSWORD");
  return settings;
}

PortPaths port_paths(const Settings& s) { return PortPaths{s.control_port, s.gps_port}; }

CameraSettings camera_settings(const Settings& s) {
  return CameraSettings{s.viewer_host, s.viewer_device_id, s.display,
                        s.browser,     s.refresh_script,   std::chrono::seconds{s.refresh_timeout_seconds}};
}

BrokerLink broker_link(const Settings& s) {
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
  return BrokerLink{std::move(broker), camera_settings(s),
                    ServiceLiveness(std::chrono::microseconds(s.service_watchdog_usec)), system_jitter()};
}

// Ends the process once the broker link cannot go on.
[[noreturn]] void end_without_broker_link() {
  mqtt_clean(mosq);
  std::exit(exit_link_lost);
}

}  // namespace

int main() {
  standard_streams_open();
  output_start(std::getenv("JOURNAL_STREAM"));
  // Both live until the process exits (main never returns): the workers and
  // the client's callbacks hold on to parts of them.
  const Settings settings = load_settings();
  shutdown_signals_block();
  shutdown_on_crash();
  BrokerLink link = broker_link(settings);
  gStart = monotonic_seconds();
  if (!service_notify_open(std::getenv("NOTIFY_SOCKET"))) {
    // Reported; the daemon runs unsupervised.
  }
  // Reported where it failed. The daemon runs on without a missing port,
  // which is retried: the operator still gets its status, and frames to a
  // missing port are lost.
  const OpenedPorts ports = serial_Init(port_paths(settings));
  control_port_setup(settings.control_port, ports.control);
  // Lives, as the settings do, until the process exits: worker 4 reads it.
  GpsPort gps_port{settings.gps_port};
  restart_stop(stop_state_load(settings.runtime_directory));
  shutdown_start(broker_farewell);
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
  if (ipaddr() < 0) {
    // Reported; the status documents carry an empty address.
  }
  if (settings.has_session_user && !session_link_open(settings.session_uid, settings.session_socket)) {
    // Reported; no viewer and no refresh script until the daemon restarts.
  }
  mqtt_wirte(link.broker.topic);
  if (thread_start({{{serial_usart1, nullptr},
                     {AppExit, nullptr},
                     {Mqttbeat, &link.broker.topic},
                     {serial_usart2, &gps_port},
                     {opensh, &link.camera},
                     {refresh_worker, nullptr},
                     {session_listener, nullptr}}}) != 0) {
    // Reported; the workers that started keep running and the network loop
    // still takes commands.
  }
  mqtt_cycle(mosq, link);
  end_without_broker_link();
}
