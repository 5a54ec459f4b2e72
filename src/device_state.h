// The device state: the process-wide variables, named by the system, that
// the main thread, the seven workers and the signal thread share, and the
// few operations on them that must be atomic as a whole. The settings are
// not here: main hands each module its own.
//
// Threads: the main thread runs the start-up and then the network loop with
// every command handler; the workers are 1 control-board reader, 2 watchdog,
// 3 status heartbeat, 4 GPS reader, 5 viewer launch, 6 camera refresh and
// 7 session agent link (these three share none of these); the signal
// thread sends the stop burst at exit. The state of a module (the control
// port, the stop-state file, the command intake, the stop watchdog) is not
// here: it is an object that main builds and hands to the threads that use
// it.
//
// Who touches what:
//
// | variable        | written by                                   | read by                       | guard          |
// |-----------------|----------------------------------------------|-------------------------------|----------------|
// | gmessage_type   | command intake (main thread)                 | status document (worker 3)    | atomic         |
// | gtypeTemp       | code-3 handler                               | watchdog, code-0 handler,     | atomic + lock  |
// |                 |                                              | signal thread                 |                |
// | gmodeTemp       | code-3 handler                               | none: the system's record of  | atomic + lock  |
// | gvalTemp        | code-3 and code-4 handlers                   | the last motion command, which| atomic + lock  |
// | gpinTemp        | code-4 handler                               | the unit tests look at        | atomic + lock  |
// | gPwmCount       | watchdog (count up), handlers 0/3/4 (reset)  | watchdog                      | atomic, CAS    |
// | glat, glon      | GNRMC parser (worker 4)                      | status document (worker 3)    | position mutex |
// | ip_address      | address discovery (main, then worker 3)      | status document (same)        | start order    |
// | gStart          | main, first thing                            | command intake                | start order    |
// | fd1             | port setup; the ControlPort, reopened by wk 2| board reader, ControlPort     | atomic + lock  |
// | fd2             | port setup; reopened by the GPS reader (wk 4)| GPS reader                    | atomic         |
// | command_lock_   | signal thread, before it takes gcommand_mutex| network thread, before it     | atomic         |
// | closed          | for good                                     | takes gcommand_mutex          |                |
//
// "atomic + lock": written under gcommand_mutex, and atomic besides, because
// the watchdog reads gtypeTemp before it takes the lock (to build the
// payloads of its next tick).
// "start order": written once before pthread_create, which orders the write
// before every read in the workers. ip_address is then looked up again for
// each status document, by the status heartbeat only.
// fd1 and fd2 are set at start, and later only when a port that was missing
// opens: a port that comes back after a hang-up keeps its number (see
// install_port in serial_port.h). fd1 changes under the ControlPort's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "thread_annotations.h"

// Command code of the last accepted command document. 10086 is no code that
// the intake dispatches.
inline constexpr std::int32_t initial_message_type = 10086;
extern std::atomic<std::int32_t> gmessage_type;

// The layout of a control frame: PWM (type and mode address the channel)
// or pin (EE and the pin); none before the first motion command.
enum class FrameLayout : std::uint8_t { none, pwm, pin };

extern std::atomic<std::uint8_t> gtypeTemp;
extern std::atomic<std::uint8_t> gmodeTemp;
extern std::atomic<std::uint8_t> gvalTemp;
extern std::atomic<std::uint8_t> gpinTemp;

// Held by a motion handler from its first change of the command state to
// its last frame, by the watchdog from its tick to the end of its stop
// burst, and by the signal thread from its stop burst at exit until the
// process is gone, so that no frame follows that burst. Without it a burst
// decided just before a command's reset could go out after the command's
// frame, stopping the car the operator just moved, or in the new layout
// with the old type. Nothing prints while holding it: a stalled standard
// output must never hold up the watchdog. (The signal thread reports a
// failed stop burst under it: the watchdog has no work left by then.)
extern Mutex gcommand_mutex;
// Set by the signal thread just before it takes gcommand_mutex for good.
// The network thread takes the lock with lock_unless(command_lock_closed)
// and drops what it would have sent once it is set: it must never wait on
// that lock, for it goes on running the broker link, which carries the
// farewell.
extern std::atomic<bool> command_lock_closed;

// Command payload: [type or 0, mode or pin or channel, value].
using Payload = std::array<std::uint8_t, 3>;
using PayloadView = std::span<const std::uint8_t, 3>;

// Watchdog ticks since the last motion command.
inline constexpr std::int32_t watchdog_trip_ticks = 21;
extern std::atomic<std::int32_t> gPwmCount;
void pwm_count_reset();
// One watchdog tick: counts up, holding at watchdog_trip_ticks. Returns true
// when the watchdog has tripped.
bool pwm_count_tick();

// The position: text fields of the last valid fix, at most 19 characters.
inline constexpr std::size_t position_field_size = 20;
using PositionField = std::array<char, position_field_size>;
struct Position {
  PositionField lat{};
  PositionField lon{};
};
// Stores both fields at once; each must be shorter than position_field_size.
void position_store(std::string_view lat, std::string_view lon);
Position position_load();

// Copies `text` into `out` with a terminating zero, cut to fit.
template <std::size_t N>
void copy_text(std::array<char, N>& out, std::string_view text) {
  static_assert(N > 0);
  const std::size_t length = text.size() < N ? text.size() : N - 1;
  text.copy(out.data(), length);
  out[length] = '\0';
}

// Dotted IPv4 address, at most 15 characters; set at start, then looked up
// again by the status heartbeat alone.
using IpText = std::array<char, 16>;
extern IpText ip_address;

// Start of the process on the monotonic clock, in whole seconds.
extern std::int64_t gStart;

// Control port and GPS port; -1 while the port has never opened.
extern std::atomic<int> fd1;
extern std::atomic<int> fd2;
