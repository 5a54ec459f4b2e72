// The crash-time stop: when the daemon dies of a fault (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE) or of SIGABRT (a failed check, or the service manager's
// watchdog), a handler puts the stop burst on the control port before the
// process goes, so that the car does not drive on for the whole restart
// delay. The handler only does what is safe in a signal handler: it reads
// two lock-free atomics (the port's descriptor and the current stop
// state), picks the burst prepared for that state at start and makes one
// write, then hands the signal on to the action that was in place before
// (the default: the process dies, with a core where allowed).
//
// Ownership: the one exception to "state has an owner": what the handler
// reads lives in a single static object in crash_stop.cpp, because a
// signal handler is called with the signal's number and nothing of ours,
// so it can reach no object that main built. Only this module touches it.
//
// Threads: crash_stop_install runs in the main thread before any worker
// starts, and fills the table of bursts before the handlers exist;
// crash_stop_port runs wherever the control port gets a new descriptor
// (ControlPort, under its lock); crash_stop_layout runs in the network
// thread (the motion handlers, through StopStateFile::note). The handler runs
// in the thread the signal hits and reads only those atomics and the table.
#pragma once

#include "device_state.h"

#include <array>
#include <cstddef>
#include <cstdint>

// A stop burst as it goes on the wire: five frames of five bytes.
using StopBytes = std::array<std::uint8_t, 25>;
// The stop burst of the frame writer in `layout`, for PWM type `type`
// (ignored under pin).
using StopBytesOf = StopBytes (*)(FrameLayout layout, std::uint8_t type);

// Prepares the burst of every stop state with `stop_bytes` and installs the
// handlers. A handler that cannot be installed is reported; that signal
// then ends the process without a burst, as before.
void crash_stop_install(StopBytesOf stop_bytes);

// The control port's descriptor from now on; -1 while there is none.
void crash_stop_port(int fd);

// The layout and type of the motion command about to be sent: a crash from
// now on sends the stop burst in that layout. Before the first motion
// command nothing is sent: the board was never driven.
void crash_stop_layout(FrameLayout layout, std::uint8_t type);
