// The soak run's checks on small made-up timelines: each case is a daemon
// that behaves, or one with the fault a check exists to catch.
#include "checks.h"

#include "testkit/pty.h"
#include "testkit/wire.h"

#include <gtest/gtest.h>

#include <sstream>

namespace soak {
namespace {

using testkit::Token;

// Reads hex pairs separated by white space, so "AA 01" becomes the two bytes 0xAA and 0x01. An
// empty text gives no bytes, and a group that does not start with a hex digit makes std::stoul
// throw.
std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  std::istringstream in{std::string(hex)};
  for (std::string pair; in >> pair;) bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
  return bytes;
}

// A timeline under construction.
struct Story {
  // Publishes, tokens and episodes are separate lists that run_checks takes in the order they were
  // added. Calls need rising times only within one list, so a stall may be added after a later
  // publish.
  Snapshot record;
  std::vector<TraceLine> trace;
  std::vector<StatusMessage> statuses;

  // The model takes the PWM type from `type_byte` and does not read it out of `frame`, so the two
  // must agree for the layout check to make sense.
  Story& pwm(double at, const std::string& frame, int type_byte) {
    record.publishes.push_back({Publish::Kind::pwm, at, frame, type_byte});
    return *this;
  }
  Story& pin(double at, const std::string& frame) {
    record.publishes.push_back({Publish::Kind::pin, at, frame, 0});
    return *this;
  }
  Story& frame(double at, std::string_view hex) {
    record.tokens.push_back({Token::Kind::frame, at, at, bytes_of(hex)});
    return *this;
  }
  Story& burst(double at, std::string_view second = "01") {
    // All five frames share one second byte and follow each other directly, which is what lets
    // wire_events fold them into a single stop event.
    for (const std::string& f : testkit::stop_burst(second)) frame(at, f);
    return *this;
  }
  // Bursts every 100 ms from `from` up to `to`.
  Story& bursts(double from, double to, std::string_view second = "01") {
    for (double at = from; at < to; at += 0.1) burst(at, second);
    return *this;
  }
  Story& filler(double at, std::size_t bytes) {
    // One garbage token made wholly of the filler byte; a single different byte in it would make
    // it count as stray.
    record.tokens.push_back(
        {Token::Kind::garbage, at, at, std::vector<std::uint8_t>(bytes, std::uint8_t{testkit::stall_filler})});
    return *this;
  }
  Story& stall(double start, double end) {
    record.episodes.push_back({.fault = Fault::control_stall, .start = start, .end = end});
    return *this;
  }
  Figures check(double horizon) const { return run_checks(record, trace, statuses, horizon); }
};

// Counts one check's findings only, as a short story may also trip other checks that its test is
// not about.
std::size_t findings(const Figures& figures, std::string_view check) {
  std::size_t n = 0;
  for (const Finding& f : figures.findings) n += f.check == check ? 1 : 0;
  return n;
}

// Frames are matched to publishes by their exact text, so these must be spelled the way
// testkit::hex writes them.
const std::string drive = "AA 01 02 4B FE";
const std::string turn = "AA 02 03 30 FE";
const std::string creep = "AA 03 01 64 FE";  // PWM type 3: the watchdog never trips
const std::string lamp = "AA EE 07 01 FE";

struct StopCase {
  const char* name;
  Story run;
  std::size_t stop_findings;
  // Bursts whose delay was measured. A missing burst is a finding with nothing measured, hence 1
  // and 0 in the case "never".
  std::size_t checked;
};

TEST(SoakChecks, StopBurstMustFollowEachCommandWithinItsTripWindow) {
  // Delays run from the command's frame, not its publish: 3.06 - 1.01 = 2.05 s is inside the
  // window, 2.11 s is 0.01 s past it but within the 0.03 s tolerance, and 1.92 s is 0.08 s too
  // early. The pin command after type 3 leaves the type at 3, so no burst is due.
  const std::vector<StopCase> cases = {
      {"on time", Story().pwm(1, drive, 1).frame(1.01, drive).bursts(3.06, 5), 0, 1},
      {"at the window's far edge", Story().pwm(1, drive, 1).frame(1.01, drive).bursts(3.12, 5), 0, 1},
      {"a 150 ms tick", Story().pwm(1, drive, 1).frame(1.01, drive).bursts(4.16, 6), 1, 1},
      {"20 ticks", Story().pwm(1, drive, 1).frame(1.01, drive).bursts(2.93, 5), 1, 1},
      {"never", Story().pwm(1, drive, 1).frame(1.01, drive), 1, 0},
      {"a second command came first",
       Story().pwm(1, drive, 1).frame(1.01, drive).pwm(2.5, turn, 2).frame(2.51, turn).bursts(4.57, 6, "02"), 0, 1},
      {"in the old layout after a pin command",
       Story().pwm(1, drive, 1).frame(1.01, drive).pin(1.5, lamp).frame(1.51, lamp).bursts(3.56, 5, "01"), 1, 1},
      {"under PWM type 3, none", Story().pwm(1, creep, 3).frame(1.01, creep), 0, 0},
      {"under PWM type 3, one", Story().pwm(1, creep, 3).frame(1.01, creep).bursts(3.06, 4, "03"), 1, 0},
      {"a pin command after type 3 does not trip",
       Story().pwm(1, creep, 3).frame(1.01, creep).pin(1.5, lamp).frame(1.51, lamp), 0, 0},
      {"a command sent again after a stall is no new start",
       Story().pwm(1, drive, 1).frame(1.01, drive).stall(1.5, 2).filler(2.0, 4096).frame(2.8, drive).bursts(3.06, 5), 0,
       0},
      {"a burst due inside a control-port stall is not judged",
       Story().pwm(1, drive, 1).frame(1.01, drive).stall(2, 6).filler(6.0, 4096).bursts(6.01, 7), 0, 0},
  };
  for (const StopCase& c : cases) {
    // At horizon 10 commands up to 7.77 s are old enough to be judged, which covers every frame in
    // the table.
    const Figures f = c.run.check(10);
    EXPECT_EQ(findings(f, "stop delay"), c.stop_findings) << c.name;
    EXPECT_EQ(f.bursts_checked, c.checked) << c.name;
  }
}

struct StaleCase {
  const char* name;
  Story run;
  std::size_t stale;
};

TEST(SoakChecks, FramesOfSupersededStateAreStale) {
  // In the backlog case drive is superseded at 1.5 by turn and arrives at 3.01, 1.51 s late, while
  // turn stays current until its trip at 3.6. With no later command, drive published at 1 is
  // superseded by its own trip at 3.1, so arriving at 4.01 is stale.
  const std::vector<StaleCase> cases = {
      {"in order and on time", Story().pwm(1, drive, 1).frame(1.01, drive).pwm(1.5, turn, 2).frame(1.51, turn), 0},
      {"the older frame of a backlog replayed after a stall",
       Story().pwm(1, drive, 1).pwm(1.5, turn, 2).stall(0.5, 3).filler(3.0, 4096).frame(3.01, drive).frame(3.01, turn),
       1},
      {"what the stall left on the pty among its filler is exempt",
       Story().pwm(1, drive, 1).pwm(1.5, turn, 2).stall(0.5, 3).frame(3.0, drive).filler(3.0, 4096).frame(3.01, turn),
       0},
      {"a command delivered after the watchdog tripped",
       Story().pwm(1, drive, 1).stall(0.5, 4).filler(4.0, 4096).frame(4.01, drive), 1},
      {"the stop burst of a tripped watchdog is current",
       Story().pwm(1, drive, 1).frame(1.01, drive).stall(2, 5).filler(5.0, 4096).burst(5.01), 0},
      {"a stop burst long after the next command",
       Story().pwm(1, drive, 1).frame(1.01, drive).pwm(3.5, turn, 2).frame(3.51, turn).burst(3.8), 1},
  };
  for (const StaleCase& c : cases) {
    const Figures f = c.run.check(10);
    EXPECT_EQ(findings(f, "stale frames"), c.stale) << c.name;
  }
}

TEST(SoakChecks, ACommandSeenOnlyInTheTraceSupersedesTheOneBefore) {
  Story run;
  run.pwm(1, drive, 1).pwm(1.5, turn, 2).stall(0.5, 3).filler(3.0, 4096).frame(3.01, drive);
  EXPECT_EQ(findings(run.check(10), "stale frames"), 0u) << "without the trace, the turn was never taken";
  // The three lines together rebuild the frame of turn, 48 being 0x30. That accepts turn, so drive
  // is superseded at 1.5 instead of at its trip at 3.1, and its frame at 3.01 becomes stale.
  run.trace = {{1.52, "gtypeTemp:2"}, {1.52, "gmodeTemp:3"}, {1.52, "gvalTemp:48"}};
  const Figures f = run.check(10);
  EXPECT_EQ(f.accepted_by_trace_only, 1u);
  EXPECT_EQ(findings(f, "stale frames"), 1u);
}

TEST(SoakChecks, BytesNobodyAskedForAreReported) {
  Story run;
  // The second frame differs from drive in its value byte alone, which is enough to match no
  // publish.
  run.pwm(1, drive, 1).frame(1.01, drive).frame(1.2, "AA 01 02 4C FE");
  run.record.tokens.push_back({Token::Kind::garbage, 1.3, 1.3, bytes_of("AA 01 02")});
  const Figures f = run.check(2);
  EXPECT_EQ(f.unknown_frames, 1u);
  EXPECT_EQ(f.stray_bytes, 3u);
}

TEST(SoakChecks, AReceiverThatComesBackMustShowItsNewFix) {
  Story run;
  run.record.episodes.push_back({.fault = Fault::gps_hangup, .start = 10, .end = 12, .gps_latitude = "4717.20001"});
  // 28 s have passed since the receiver's return at 12, more than the 20 s limit; at a horizon of
  // 32 or less the missing fix would not be reported yet.
  EXPECT_EQ(findings(run.check(40), "GPS return"), 1u);
  run.statuses = {{16, R"({"body":{"N":"4717.20001"}})"}};
  const Figures f = run.check(40);
  EXPECT_EQ(findings(f, "GPS return"), 0u);
  EXPECT_EQ(f.gps_fixes_seen, 1u);
}

TEST(SoakChecks, StatusDocumentsKeepComingButWhileTheBrokerIsDown) {
  Story run;
  // Only the step from 9 to 18 exceeds the 4.5 s limit; the tail from 21 to the horizon counts as
  // a gap too, here 1 s.
  run.statuses = {{3, "{}"}, {6, "{}"}, {9, "{}"}, {18, "{}"}, {21, "{}"}};
  EXPECT_EQ(findings(run.check(22), "status flow"), 1u);
  // The outage plus 5 s to reconnect reaches 19 and overlaps the gap from 9 to 18, which excuses
  // it. The longest gap is still recorded as 9.
  run.record.episodes.push_back({.fault = Fault::broker_kill, .start = 10, .end = 14});
  const Figures f = run.check(22);
  EXPECT_EQ(findings(f, "status flow"), 0u);
  EXPECT_DOUBLE_EQ(f.longest_status_gap, 9);
  // The tail from 21 to 30 begins after the excused time ends at 19, so it is reported.
  EXPECT_EQ(findings(run.check(30), "status flow"), 1u) << "none since the last one";
}

}  // namespace
}  // namespace soak
