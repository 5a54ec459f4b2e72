// The soak run's checks, over a snapshot of its timeline: pure functions,
// run again and again on a growing record while the run lasts and once at
// its end.
//
// - Stop delay: after a motion command's own frame on the wire (codes 3, 4
//   and 0), unless another one follows within the window, the watchdog's
//   first stop burst arrives within its trip window, 2.0 to 2.1 s (the
//   21st tick of a free-running 100 ms tick), widened by 30 ms either side;
//   never under PWM type 3; in the layout of the last command.
// - Staleness: no frame carries state that was superseded more than 200 ms
//   before the frame arrived: a command's frame is superseded by the next
//   accepted command or by the watchdog's trip, a stop burst is current
//   while the watchdog may have tripped.
// - Every frame is one the operator asked for, and no stray bytes reach the
//   board.
// - Stall state: once a stalled control port reads again, each channel
//   gets its latest command (stops first when the watchdog had tripped); no
//   channel keeps a value the operator has since changed.
// - A retained command reaches the board at most once, as it was published
//   live, never again when the daemon subscribes anew.
// - A GPS port that reads end-of-file at once: the daemon does not spin on
//   it (its CPU time while it lasts) and reports it lost and back at most
//   once per step of its reopening back-off.
// - The car's link: commands are taken again within 5 s of a dropout's end
//   or an address change, and what the link held back meanwhile gives no
//   motion frame whose channel had a newer command more than 0.5 s before
//   (those frames are judged so, per channel, instead of for staleness).
// - A GPS receiver that comes back: its new fix shows in a status document.
// - Status documents keep coming every 3 s, but while the daemon is parted
//   from the broker (its faults, the car link's).
//
// A command is accepted when its frame or its handler's trace shows; its
// time is that of its publish. Frames that arrive during and right after a
// control-port stall do not show when the daemon wrote them, so they start
// no stop-delay check, and the filler the stall left in the port, with the
// current state the daemon writes once it has been read, is exempt from
// the staleness check (the stall-state check judges that state). The
// daemon's own reader of the control port takes, every 2 s, what waits in
// the FIFO: where its trace shows it took frames, the checks that miss
// those frames are not judged.
//
// Thread safety: none needed.
#pragma once

#include "timeline.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace soak {

struct TraceLine {
  double at = 0;
  std::string text;
};

struct StatusMessage {
  double at = 0;
  std::string payload;
};

// What the daemon printed and published while the run lasted.
struct DaemonOutput {
  std::vector<TraceLine> trace;   // standard output
  std::vector<TraceLine> errors;  // standard error
  std::vector<StatusMessage> statuses;
};

struct Finding {
  std::string check;  // one of the names in check_names
  double at = 0;
  std::string text;
};

// The checks here, in the order the report lists them.
inline constexpr std::array<const char*, 9> check_names = {"stop delay",  "stale frames",     "unexpected bytes",
                                                           "stall state", "retained command", "reader at EOF",
                                                           "link return", "GPS return",       "status flow"};

struct Figures {
  std::size_t accepted = 0;
  std::size_t accepted_by_trace_only = 0;
  // Commands sent that the daemon never took, by the last fault before
  // them (0: before the first).
  std::array<std::size_t, fault_kinds + 1> not_accepted{};
  std::size_t bursts_checked = 0;
  double delay_min = never;
  double delay_max = 0;
  // How far the worst checked delay lay outside 2.0 to 2.1 s; 0 inside.
  double worst_deviation = 0;
  std::size_t stale_after_control_stall = 0;
  std::size_t stale_after_stdout_stall = 0;
  std::size_t stale_elsewhere = 0;
  std::size_t unknown_frames = 0;
  std::size_t stray_bytes = 0;
  std::size_t filler_bytes = 0;
  std::size_t read_backs = 0;  // times the daemon took frames off the FIFO
  std::size_t stalls_judged = 0;
  std::size_t stall_channels_judged = 0;
  std::size_t retained_frames = 0;  // the live delivery included
  double reader_worst_cpu = 0;      // of a core, while the GPS port read EOF
  std::size_t reader_worst_losses = 0;
  std::size_t link_returns = 0;
  double link_worst_return = 0;  // the last command lost after a return
  std::size_t gps_returns = 0;
  std::size_t gps_fixes_seen = 0;
  double gps_worst_delay = 0;
  double longest_status_gap = 0;
  std::vector<Finding> findings;
};

// `horizon`: the run's time now; what may still change after it (a burst
// not due yet) is left for a later call.
Figures run_checks(const Snapshot& record, const DaemonOutput& output, double horizon);

}  // namespace soak
