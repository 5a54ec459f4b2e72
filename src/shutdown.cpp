#include "shutdown.h"

#include "crash_stop.h"
#include "output.h"
#include "refresh.h"
#include "thread_annotations.h"
#include "watchdog.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

// How long the stop burst may take to leave the port at exit: five frames
// take about 26 ms at 9600 baud, and the service manager waits a few
// seconds at most before it kills us.
constexpr std::chrono::milliseconds drain_budget{200};

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

void set_stop_signals(int how) {
  const sigset_t signals = stop_signals();
  if (const int error = pthread_sigmask(how, &signals, nullptr); error != 0) report_error("mask signals", error);
}

// How long the exit waits for queued trace and error lines: output that a
// stalled reader holds up is given up, as the exit must not wait on it.
constexpr std::chrono::milliseconds output_budget{300};

// The five stop payloads of the watchdog for `type`, in `layout`, as one
// tick of a tripped watchdog: a stalled port gets them as its current
// state, not behind a backlog.
FrameReports send_stop_burst(ControlPort& port, FrameLayout layout, std::uint8_t type) REQUIRES(gcommand_mutex) {
  FrameReports port_changes;
  port.tick_in(layout, stop_burst(type), port_changes);
  return port_changes;
}

// The five stop frames of the watchdog in `layout`, as the frame writer
// builds them.
StopBytes stop_bytes(FrameLayout layout, std::uint8_t type) {
  static_assert(std::tuple_size_v<StopBurst> * std::tuple_size_v<Frame> == std::tuple_size_v<StopBytes>);
  StopBytes bytes{};
  auto end = bytes.begin();
  for (const Payload& payload : stop_burst(type)) {
    if (const std::optional<Frame> frame = build_frame(layout, payload))
      end = std::copy(frame->begin(), frame->end(), end);
  }
  return bytes;
}

// How long the farewell may take: a broker on a mobile link answers in a
// few hundred milliseconds, and the car is already stopped.
constexpr std::chrono::milliseconds farewell_budget{500};

[[noreturn]] void stop_and_exit(const StopOnSignal& stop) {
  stop.refresh.end();
  command_lock_closed = true;
  const MutexLock lock(gcommand_mutex);
  // Only after a motion command: before one the board was never driven, and
  // the port has no layout to send in.
  FrameReports port_changes;
  if (const FrameLayout layout = stop.port.layout(); layout != FrameLayout::none)
    port_changes = send_stop_burst(stop.port, layout, gtypeTemp.load());
  port_changes.add(stop.port.drain(drain_budget));
  stop.farewell(farewell_budget);
  // The lock stays held: nothing the watchdog or a handler prints waits on
  // it, and no frame may follow the burst.
  port_changes.print();
  // _exit skips the flush that Output::start leaves to atexit.
  output_flush_for(output_budget);
  // _exit, not exit: the other threads still run, and the static objects
  // they use must not be destroyed under them.
  _exit(0);
}

[[noreturn]] void stop_on_signal_run(const StopOnSignal& stop) {
  const sigset_t signals = stop_signals();
  int signal = 0;
  if (const int error = sigwait(&signals, &signal); error != 0) {
    report_error("wait for signals", error);
  } else {
    stop_and_exit(stop);
  }
  // Cannot happen with a valid set; should it, a stop signal still ends the
  // process by its default action in this thread, if without a burst.
  set_stop_signals(SIG_UNBLOCK);
  for (;;) pause();
}

void* signal_thread(void* stop) { stop_on_signal_run(*static_cast<StopOnSignal*>(stop)); }

}  // namespace

void shutdown_signals_block() { set_stop_signals(SIG_BLOCK); }

void shutdown_on_crash() { crash_stop_install(stop_bytes); }

void restart_stop(ControlPort& port, const std::optional<StopState>& previous) {
  if (!previous) return;
  FrameReports port_changes;
  {
    const MutexLock lock(gcommand_mutex);
    // In the previous process's layout, for this one burst: the port's own
    // stays none, so the watchdog stays quiet until a command comes.
    port_changes = send_stop_burst(port, previous->layout, previous->type);
  }
  port_changes.print();
}

void shutdown_start(StopOnSignal& stop) {
  pthread_t thread{};
  if (const int error = pthread_create(&thread, nullptr, signal_thread, &stop); error != 0) {
    report_error("Failed to create the signal thread", error);
    set_stop_signals(SIG_UNBLOCK);
    return;
  }
  pthread_detach(thread);
}
