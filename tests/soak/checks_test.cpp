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

// Reads space-separated hex pairs, so "AA 01" gives the bytes 170 and 1, and empty text gives no
// bytes. A pair that does not start with a hex digit makes std::stoul throw, which fails the test.
std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  std::istringstream in{std::string(hex)};
  for (std::string pair; in >> pair;) bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
  return bytes;
}

// A timeline under construction.
struct Story {
  // Publishes, tokens, episodes and trace lines go into separate lists, so only their times relate
  // one kind to another. Within a list the order is that of the calls, which matters for frames
  // given the same time.
  Snapshot record;
  DaemonOutput output;

  // Records only that the command was sent. The daemon's taking it must be told separately, with
  // frame() or traced(). `type_byte` is not read from the text, so it has to agree with the
  // frame's second byte.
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
  // `second` picks the layout of the burst. It has to match the last command's second byte for a
  // good case, as "02" does after `turn`. All frames of one burst arrive at the same time.
  Story& burst(double at, std::string_view second = "01") {
    for (const std::string& f : testkit::stop_burst(second)) frame(at, f);
    return *this;
  }
  // Bursts every 100 ms from `from` up to `to`.
  Story& bursts(double from, double to, std::string_view second = "01") {
    // `to` itself is left out: from 3.06 to 5 the last burst comes at about 4.96.
    for (double at = from; at < to; at += 0.1) burst(at, second);
    return *this;
  }
  // The handler's trace of a PWM command, as when its frame went nowhere.
  Story& traced(double at, int type_byte, int mode, int value_byte) {
    // Three lines with one time, in the order type, mode, value, and in decimal: a value byte of
    // 0x30 is traced as 48.
    for (const std::string line : {"gtypeTemp:" + std::to_string(type_byte), "gmodeTemp:" + std::to_string(mode),
                                   "gvalTemp:" + std::to_string(value_byte)})
      output.trace.push_back({at, line});
    return *this;
  }
  Story& filler(double at, std::size_t bytes) {
    record.tokens.push_back(
        {Token::Kind::garbage, at, at, std::vector<std::uint8_t>(bytes, std::uint8_t{testkit::stall_filler})});
    return *this;
  }
  Story& stall(double start, double end) {
    record.episodes.push_back({.fault = Fault::control_stall, .start = start, .end = end});
    return *this;
  }
  // Changes nothing in the story, so a test can check it, add to it and check it again, as the
  // daemon's growing record is.
  Figures check(double horizon) const { return run_checks(record, output, horizon); }
};

// Counts by exact name. A misspelt name matches nothing and returns 0, which would let a case that
// expects no findings pass unnoticed.
std::size_t findings(const Figures& figures, std::string_view check) {
  std::size_t n = 0;
  for (const Finding& f : figures.findings) n += f.check == check ? 1 : 0;
  return n;
}

// Between AA and FE stand the PWM type, the mode and the value: here type 1, mode 2, value 0x4B.
// Type and mode together name the channel, so `release` below replaces this command while `turn`
// does not.
const std::string drive = "AA 01 02 4B FE";
const std::string turn = "AA 02 03 30 FE";
const std::string creep = "AA 03 01 64 FE";  // PWM type 3: the watchdog never trips
const std::string lamp = "AA EE 07 01 FE";
const std::string release = "AA 01 02 05 FE";

// A case of a table: its findings of the check under test, and the
// check's count of what it judged.
struct JudgedCase {
  const char* name;
  // Held by value on purpose: a chain of Story calls returns a reference to a temporary, which is
  // gone once the table has been built.
  Story run;
  std::size_t findings;
  // Keeps a case without findings from passing merely because the check skipped it. Each test
  // compares it with its own counter.
  std::size_t judged;
};

TEST(SoakChecks, StopBurstMustFollowEachCommandWithinItsTripWindow) {
  // A frame at 1.01 allows its first burst from 2.98 to 3.14, margins included. So 3.12 passes,
  // while 2.93 (1.92 s) and 4.16 (3.15 s) do not. A burst that never comes is a finding but adds
  // nothing to the count of checked bursts, hence 1 and 0. A burst in the wrong layout is a
  // finding and is counted too.
  const std::vector<JudgedCase> cases = {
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
  for (const JudgedCase& c : cases) {
    // The horizon lies well past the last window in the table. With one before 3.14, the case
    // without a burst would still be waiting for it instead of failing.
    const Figures f = c.run.check(10);
    EXPECT_EQ(findings(f, "stop delay"), c.findings) << c.name;
    EXPECT_EQ(f.bursts_checked, c.judged) << c.name;
  }
}

struct StaleCase {
  const char* name;
  Story run;
  std::size_t stale;
};

TEST(SoakChecks, FramesOfSupersededStateAreStale) {
  // Lateness runs from the superseding publish, not from its frame. The drive replaced at 1.5 and
  // seen at 1.9 is 400 ms late, and the burst at 3.8 comes 300 ms after the turn sent at 3.5; both
  // exceed 200 ms. The drive seen again at 3.5 has no later command, but the watchdog's trip, due
  // about 2 s after the publish at 1, has superseded it.
  const std::vector<StaleCase> cases = {
      {"in order and on time", Story().pwm(1, drive, 1).frame(1.01, drive).pwm(1.5, turn, 2).frame(1.51, turn), 0},
      {"an older frame that comes late", Story().pwm(1, drive, 1).pwm(1.5, turn, 2).frame(1.51, turn).frame(1.9, drive),
       1},
      {"what the stall left in the port among its filler is exempt",
       Story().pwm(1, drive, 1).pwm(1.5, turn, 2).stall(0.5, 3).frame(3.0, drive).filler(3.0, 4096).frame(3.01, turn),
       0},
      {"the state after a stall is judged as a state, not as a history",
       Story().pwm(1, drive, 1).pwm(1.5, turn, 2).stall(0.5, 3).filler(3.0, 4096).frame(3.01, drive).frame(3.01, turn),
       0},
      {"a command delivered late after the state",
       Story().pwm(1, drive, 1).stall(0.5, 2).filler(2.0, 4096).frame(2.01, drive).frame(3.5, drive), 1},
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

// The throttle driven, then the steering every 300 ms; the port stalls
// from 1.2 s to 3 s, and the throttle is released at 2 s.
Story steered_stall() {
  // The steering commands, 300 ms apart, keep the watchdog from tripping during the stall, so the
  // port is owed commands and not stops when it reads again.
  Story run;
  run.pwm(1, drive, 1).frame(1.01, drive).stall(1.2, 3);
  for (int i = 0; i < 6; ++i) {
    const double at = 1.5 + 0.3 * i;
    // The traces are what make these commands accepted, since no frame of theirs gets through the
    // stalled port. The text and 0x20 + i agree only while i is a single digit. The last command,
    // 25, is sent at 3.0 as the stall ends; the cases below take 24, sent at 2.7, as the latest
    // steering.
    run.pwm(at, "AA 01 01 2" + std::to_string(i) + " FE", 1).traced(at + 0.01, 1, 1, 0x20 + i);
    // Added inside the loop so that the publishes stay in order of time: 2.0 falls between the
    // steering at 1.8 and at 2.1.
    if (i == 1) run.pwm(2.0, release, 1).traced(2.01, 1, 2, 5);
  }
  // The filler coming out marks the port as read again. Callers append after it the frames the
  // daemon then writes.
  run.filler(3.0, 4096);
  return run;
}

TEST(SoakChecks, AStalledPortThatReadsAgainGetsEachChannelsLatestCommand) {
  // In the cases with a lone drive at 1.01 the watchdog trips at about 3.01 to 3.11. A stall that
  // lasts until 5 covers the trip, so stops are owed. One that drains at 3.05 falls within that
  // span, where either state could be right, so nothing is judged.
  const std::vector<JudgedCase> cases = {
      {"the release and the steering", steered_stall().frame(3.01, release).frame(3.01, "AA 01 01 24 FE"), 0, 1},
      {"the release never came", steered_stall().frame(3.01, "AA 01 01 24 FE"), 1, 1},
      {"the steering's older value came after its newer one",
       steered_stall().frame(3.01, release).frame(3.01, "AA 01 01 24 FE").frame(3.01, "AA 01 01 22 FE"), 2, 1},
      {"the watchdog had tripped: stops first",
       Story().pwm(1, drive, 1).frame(1.01, drive).stall(1.5, 5).filler(5.0, 4096).burst(5.01), 0, 1},
      {"the watchdog had tripped: the drive came back",
       Story().pwm(1, drive, 1).frame(1.01, drive).stall(1.5, 5).filler(5.0, 4096).frame(5.01, drive).burst(5.01), 2,
       1},
      {"the port drained as the watchdog tripped: not judged",
       Story().pwm(1, drive, 1).frame(1.01, drive).stall(1.5, 3).filler(3.05, 4096).frame(3.06, drive), 0, 0},
  };
  for (const JudgedCase& c : cases) {
    const Figures f = c.run.check(10);
    EXPECT_EQ(findings(f, "stall state"), c.findings) << c.name;
    EXPECT_EQ(f.stalls_judged, c.judged) << c.name;
  }
}

TEST(SoakChecks, FramesTheDaemonsOwnReaderTookLeaveTheStallUnjudged) {
  // The release is absent from the wire, which by itself is one finding, as the table above shows.
  // What the trace says was read decides whether it still counts.
  Story run = steered_stall().frame(3.01, "AA 01 01 24 FE");
  // Copied before the lines below are added, so it holds the same stall without the daemon having
  // read a frame.
  Story read_filler = run;
  // 170, 1, 2 and 5 are the first four bytes of `release` in decimal: the missing frame was taken
  // by the daemon itself.
  for (const char* line : {"read bite: 5", "Received chatdate: 170", "Received chatdate: 1", "Received chatdate: 2",
                           "Received chatdate: 5"})
    run.output.trace.push_back({3.2, line});
  const Figures f = run.check(10);
  EXPECT_EQ(f.read_backs, 1u);
  EXPECT_EQ(f.stalls_judged, 0u);
  read_filler.output.trace.push_back({2.5, "read bite: 253"});
  // The chunk starts with 85 and not with 170, the AA that opens a frame, so it explains no
  // missing frame and the finding stays.
  for (int i = 0; i < 4; ++i) read_filler.output.trace.push_back({2.5, "Received chatdate: 85"});
  EXPECT_EQ(findings(read_filler.check(10), "stall state"), 1u) << "a chunk of filler is no frame";
}

TEST(SoakChecks, ARetainedCommandIsTakenOnlyLive) {
  Story run;
  run.pwm(1, drive, 1).frame(1.01, drive);
  // Marks the publish added last, so it has to come after pwm(). The frame at 1.01 is its live
  // delivery.
  run.record.publishes.back().retained = true;
  EXPECT_EQ(findings(run.check(10), "retained command"), 0u);
  // The same frame again with no new publish behind it, which makes it a second delivery of the
  // one retained command.
  run.frame(5.3, drive);
  EXPECT_EQ(findings(run.check(10), "retained command"), 1u) << "again after a reconnection";
}

TEST(SoakChecks, AGpsPortAtEndOfFileMayNotSpinTheDaemon) {
  Story run;
  // 0.1 s of CPU time over a 5 s episode is 2% of a core; the 4.5 s set further down is 90%.
  run.record.episodes.push_back(
      {.fault = Fault::gps_dead, .start = 10, .end = 15, .gps_latitude = "4717.20001", .cpu_seconds = 0.1});
  run.output.statuses = {{16, R"({"body":{"N":"4717.20001"}})"}};
  // The losses are 1 s and then 2 s apart, like the steps of a growing back-off, so three of them
  // are allowed.
  for (const double at : {10.0, 11.0, 13.0}) {
    run.output.errors.push_back({at, "GPS port lost: hung up"});
    run.output.errors.push_back({at + 0.9, "GPS port back"});
  }
  EXPECT_EQ(findings(run.check(20), "reader at EOF"), 0u);
  run.record.episodes.back().cpu_seconds = 4.5;
  EXPECT_EQ(findings(run.check(20), "reader at EOF"), 1u) << "a spinning reader";
  // Back to the harmless value, so that the next finding can come only from the 50 extra lines,
  // which arrive 10 ms apart.
  run.record.episodes.back().cpu_seconds = 0.1;
  for (int i = 0; i < 50; ++i) run.output.errors.push_back({14 + i * 0.01, "GPS port lost: hung up"});
  EXPECT_EQ(findings(run.check(20), "reader at EOF"), 1u) << "a lost line per open";
}

TEST(SoakChecks, ACommandSeenOnlyInTheTraceSupersedesTheOneBefore) {
  Story run;
  // The drive arrives 0.4 s after the turn was sent, which is stale only if the turn was accepted.
  // Neither a frame nor a trace shows that yet.
  run.pwm(1, drive, 1).pwm(1.5, turn, 2).frame(1.9, drive);
  EXPECT_EQ(findings(run.check(10), "stale frames"), 0u) << "without the trace, the turn was never taken";
  // Type 2, mode 3 and 48 (0x30) are the fields of `turn`; this match is what ties the trace to
  // its publish.
  run.output.trace = {{1.52, "gtypeTemp:2"}, {1.52, "gmodeTemp:3"}, {1.52, "gvalTemp:48"}};
  const Figures f = run.check(10);
  EXPECT_EQ(f.accepted_by_trace_only, 1u);
  EXPECT_EQ(findings(f, "stale frames"), 1u);
}

struct LinkCase {
  const char* name;
  Story run;
  std::size_t link_findings;
};

TEST(SoakChecks, AfterTheCarsLinkReturnsItIsDrivenAgainSoonWithNothingSupersededOnItsChannel) {
  // Gives each case its own story, with the link away from 10 to 14.
  const auto dropout = [] {
    Story run;
    run.record.episodes.push_back({.fault = Fault::car_dropout, .start = 10, .end = 14});
    return run;
  };
  // The channel of `drive` with another value, so it replaces that command where `turn` would not.
  const std::string drive_on = "AA 01 02 50 FE";
  // A turn lost at 14.5 is within the 5 s allowed after 14; one lost at 20 is not. Of the frames
  // held back until 14.5, `drive` was replaced on its own channel at 9.8, 4.7 s earlier and far
  // over the 0.5 s limit, while a turn sent at 9.8 leaves it current.
  const std::vector<LinkCase> cases = {
      {"taken again soon", dropout().pwm(14.5, turn, 2).pwm(15, drive, 1).frame(15.01, drive), 0},
      {"still lost long after", dropout().pwm(15, drive, 1).frame(15.01, drive).pwm(20, turn, 2), 1},
      {"what the link held back: each channel's latest",
       dropout().pwm(9.5, drive, 1).pwm(9.8, turn, 2).frame(14.5, drive).frame(14.5, turn), 0},
      {"what the link held back: a command its channel had replaced",
       dropout().pwm(9.5, drive, 1).pwm(9.8, drive_on, 1).frame(14.5, drive).frame(14.5, drive_on), 1},
  };
  for (const LinkCase& c : cases) {
    const Figures f = c.run.check(30);
    EXPECT_EQ(findings(f, "link return"), c.link_findings) << c.name;
    // Held-back frames are seconds old, so this also proves that they are left out of the
    // staleness check and not reported twice.
    EXPECT_EQ(findings(f, "stale frames"), 0u) << c.name;
  }
}

TEST(SoakChecks, BytesNobodyAskedForAreReported) {
  Story run;
  // The second frame differs from the published one in its value alone, so a match on type and
  // mode would not be enough.
  run.pwm(1, drive, 1).frame(1.01, drive).frame(1.2, "AA 01 02 4C FE");
  // An incomplete frame that is not stall filler: it counts as three stray bytes, not as an
  // unknown frame.
  run.record.tokens.push_back({Token::Kind::garbage, 1.3, 1.3, bytes_of("AA 01 02")});
  const Figures f = run.check(2);
  EXPECT_EQ(f.unknown_frames, 1u);
  EXPECT_EQ(f.stray_bytes, 3u);
}

TEST(SoakChecks, AReceiverThatComesBackMustShowItsNewFix) {
  Story run;
  run.record.episodes.push_back({.fault = Fault::gps_hangup, .start = 10, .end = 12, .gps_latitude = "4717.20001"});
  // No status document at all by 40, 28 s after the receiver came back, is long enough to be a
  // finding.
  EXPECT_EQ(findings(run.check(40), "GPS return"), 1u);
  // The latitude equals the episode's `gps_latitude`, which is how the new fix is recognised.
  run.output.statuses = {{16, R"({"body":{"N":"4717.20001"}})"}};
  const Figures f = run.check(40);
  EXPECT_EQ(findings(f, "GPS return"), 0u);
  EXPECT_EQ(f.gps_fixes_seen, 1u);
}

TEST(SoakChecks, StatusDocumentsKeepComingButWhileTheBrokerIsDown) {
  Story run;
  // All gaps are 3 s but the one from 9 to 18.
  run.output.statuses = {{3, "{}"}, {6, "{}"}, {9, "{}"}, {18, "{}"}, {21, "{}"}};
  EXPECT_EQ(findings(run.check(22), "status flow"), 1u);
  run.record.episodes.push_back({.fault = Fault::broker_kill, .start = 10, .end = 14});
  const Figures f = run.check(22);
  EXPECT_EQ(findings(f, "status flow"), 0u);
  // The broker's fault from 10 to 14 excuses the gap of 9 s but does not hide it from the figures.
  EXPECT_DOUBLE_EQ(f.longest_status_gap, 9);
  // The silence after the last document counts up to the horizon: 9 s from 21 to 30, against 1 s
  // when checked at 22.
  EXPECT_EQ(findings(run.check(30), "status flow"), 1u) << "none since the last one";
}

}  // namespace
}  // namespace soak
