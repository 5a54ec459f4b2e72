// Decoding of what the daemon writes to the control board: 5-byte frames
// (AA t m v FE for a PWM command, AA EE pin v FE for a pin command), the
// watchdog's stop bursts, and every other byte as garbage.
//
// Three stages, each a plain value type fed in arrival order:
//   FrameSplitter  bytes  -> frames and garbage runs
//   BurstGrouper   tokens -> reports (a burst of five stop frames is one)
//   RepeatFolder   reports -> reports (a run of identical bursts is folded)
// ControlDecoder chains them. Time comes in as an argument (seconds since
// the simulator started), so tests step it without sleeping.
//
// Thread safety: none; the simulator uses these from its one thread.
#pragma once

#include "testkit/wire.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The first stage and the frame layout are the rig's (testkit/wire.h).
using testkit::frame_end;
using testkit::frame_size;
using testkit::frame_start;
using testkit::FrameSplitter;
using testkit::hex;
using testkit::pin_marker;
using testkit::Token;

// One line of the report.
struct Report {
  enum class Kind {
    pwm,            // one PWM frame
    pin,            // one pin frame
    stop_burst,     // the watchdog's five stop frames of one tick
    channel_stop,   // channels 1 to 4 set to 0: the operator's disconnect
    burst_repeats,  // the previous burst came again `repeats` times
    garbage,
  };
  Kind kind = Kind::garbage;
  double at = 0;
  std::vector<std::uint8_t> bytes;  // the frame, the burst's first frame, or the garbage
  int repeats = 0;                  // for burst_repeats: how many, from `at`
  double until = 0;                 // to the last of them

  bool operator==(const Report&) const = default;
};

// Recognises the watchdog's stop burst: five frames of one layout for
// channels 1 to 5, values 0, 0, 0, 0 and 15. Frames that start such a
// sequence are held until it completes or breaks; four of them followed by
// anything else are the operator's disconnect (channels 1 to 4 set to 0).
class BurstGrouper {
 public:
  std::vector<Report> add(const Token& token);
  // Releases held frames, e.g. when the line has gone quiet.
  std::vector<Report> flush();
  bool holding() const { return !held_.empty(); }

 private:
  void release(std::vector<Report>& out);
  std::vector<Token> held_;
};

// Folds a run of identical stop bursts into the first one and one
// burst_repeats line, given when the run ends, when the line has been quiet
// for `quiet_seconds`, or every `interval_seconds` while it goes on.
class RepeatFolder {
 public:
  RepeatFolder(double quiet_seconds, double interval_seconds)
      : quiet_seconds_(quiet_seconds), interval_seconds_(interval_seconds) {}
  std::vector<Report> add(const Report& report);
  std::vector<Report> idle(double now);
  std::vector<Report> flush();

 private:
  void end_run(std::vector<Report>& out);
  double quiet_seconds_;
  double interval_seconds_;
  std::optional<Report> last_burst_;
  int repeats_ = 0;
  double first_repeat_ = 0;
  double last_repeat_ = 0;
};

// Totals for the closing line.
struct ControlTotals {
  int frames = 0;
  int stop_bursts = 0;
  int garbage_bytes = 0;
};

// The whole control-side decoder.
class ControlDecoder {
 public:
  // A held frame or an unfinished one is released after this much silence.
  static constexpr double settle_seconds = 0.25;
  static constexpr double repeat_quiet_seconds = 1.0;
  static constexpr double repeat_interval_seconds = 10.0;

  // fold_repeats: report a run of identical bursts as the first one and a
  // count, rather than one line per burst.
  explicit ControlDecoder(bool fold_repeats);
  std::vector<Report> feed(std::span<const std::uint8_t> bytes, double at);
  // Called when nothing came for a while.
  std::vector<Report> idle(double now);
  // Everything still held, at the end of the run.
  std::vector<Report> finish();
  const ControlTotals& totals() const { return totals_; }
  // Well-formed frames split off so far, held ones included.
  int frames_split() const { return frames_split_; }

 private:
  void pass(const std::vector<Token>& tokens, std::vector<Report>& out);
  void emit(const std::vector<Report>& reports, std::vector<Report>& out);

  bool fold_repeats_;
  FrameSplitter splitter_;
  BurstGrouper grouper_;
  RepeatFolder folder_{repeat_quiet_seconds, repeat_interval_seconds};
  double last_byte_at_ = 0;
  ControlTotals totals_;
  int frames_split_ = 0;
};

// The readable text of a report, without its time stamp, e.g.
// "pwm   type=1 mode=2 value=75   [AA 01 02 4B FE]".
std::string describe(const Report& report);

// "AA01", "aa 01", "AA,01" -> {0xAA, 0x01}; nullopt for anything else.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

}  // namespace sim
