// The daemon's ways out and back in, and the car's stop on each: the stop
// signals (SIGTERM, SIGINT, SIGHUP) are blocked in every thread and taken
// by a signal thread of their own, which sends the stop burst, lets it
// drain and ends the process with status 0; and at start, the stop burst
// for a previous process of this boot that did not get to send its own;
// and on a crash, the stop bursts that the crash-time stop (crash_stop.h)
// sends.
//
// Threads: shutdown_signals_block runs in the main thread before any other
// thread exists, so that every thread inherits the mask; restart_stop runs
// in the main thread once the ports are open, before the workers start;
// shutdown_start then starts the signal thread. shutdown_on_crash runs in
// the main thread before the workers start. The signal thread takes
// gcommand_mutex for good: once its burst is on the wire no motion frame of
// a handler, nor any watchdog frame, may follow it. It reads the
// ControlPort's layout and gtypeTemp under that lock. The signal thread's
// entry, signal_thread, is the system's name for stop_on_signal_run; what
// it is handed (StopOnSignal) main builds and keeps for the process's
// life.
#pragma once

#include "control_port.h"
#include "refresh.h"
#include "stop_state.h"

#include <chrono>
#include <functional>
#include <optional>

void shutdown_signals_block();

// Installs the crash-time stop with the frame writer's stop burst of every
// layout.
void shutdown_on_crash();

// Sends one stop burst on `port` in the layout that the previous process
// left, if it left one.
void restart_stop(ControlPort& port, const std::optional<StopState>& previous);

// What the signal thread stops and says farewell with.
struct StopOnSignal {
  ControlPort& port;
  RefreshWorker& refresh;  // a running refresh script is ended first
  // Said to the rest of the world once the stop burst has drained, within
  // its budget: the broker link's farewell (main hands it in, as the link
  // sits above this module).
  std::function<void(std::chrono::milliseconds budget)> farewell;
};

// Starts the signal thread with `stop`, which must live as long as the
// process. When it cannot start (reported), the stop signals are let
// through again, so that they still end the process.
void shutdown_start(StopOnSignal& stop);
