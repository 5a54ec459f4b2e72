// What the simulator reports for the bytes the daemon writes to the control
// board.
#include "control_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::ControlDecoder;
using sim::FrameSplitter;
using sim::Report;
using sim::Token;
using Bytes = std::vector<std::uint8_t>;
using Kind = Report::Kind;

// A token or report as kind and bytes, to compare against a table.
struct Seen {
  // True for a frame, false for garbage.
  bool frame;
  Bytes bytes;
  bool operator==(const Seen&) const = default;
};
// Drops the arrival times, so the tables compare only kind and content; a test that cares about
// time checks `at` itself.
std::vector<Seen> seen(const std::vector<Token>& tokens) {
  std::vector<Seen> out;
  out.reserve(tokens.size());
  for (const Token& t : tokens) out.push_back({t.kind == Token::Kind::frame, t.bytes});
  return out;
}
// GoogleTest finds this by argument-dependent lookup and uses it to print mismatches as hex
// instead of raw object bytes.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << (s.frame ? "frame [" : "garbage [") << sim::hex(s.bytes) << "]";
}

// Reduces reports to their order and kind, which is what most grouping and folding checks compare.
std::vector<Kind> kinds(const std::vector<Report>& reports) {
  std::vector<Kind> out;
  out.reserve(reports.size());
  for (const Report& r : reports) out.push_back(r.kind);
  return out;
}

void append(std::vector<Report>& to, std::vector<Report> more) { to.insert(to.end(), more.begin(), more.end()); }

// The channel of a stop frame sits in the `mode` byte here and in `pin_number` below, both at
// index 2, where the grouper looks for it.
Bytes pwm(std::uint8_t type, std::uint8_t mode, std::uint8_t value) { return {0xAA, type, mode, value, 0xFE}; }
Bytes pin(std::uint8_t pin_number, std::uint8_t value) { return {0xAA, 0xEE, pin_number, value, 0xFE}; }

// The five frames the watchdog writes in one tick, in either layout.
std::vector<Bytes> stop_burst_pwm(std::uint8_t type) {
  return {pwm(type, 1, 0), pwm(type, 2, 0), pwm(type, 3, 0), pwm(type, 4, 0), pwm(type, 5, 15)};
}
std::vector<Bytes> stop_burst_pin() { return {pin(1, 0), pin(2, 0), pin(3, 0), pin(4, 0), pin(5, 15)}; }

// Feeds each frame as the daemon writes it: one write per frame.
std::vector<Report> feed_frames(ControlDecoder& d, const std::vector<Bytes>& frames, double at) {
  // All frames share one time, so a burst built this way has no gaps inside. Reports still held by
  // the decoder are not included; callers get those through idle() or finish().
  std::vector<Report> out;
  for (const Bytes& f : frames) append(out, d.feed(f, at));
  return out;
}

struct SplitCase {
  const char* name;
  Bytes stream;
  std::vector<Seen> expected;  // after the stream and a flush
};

// Names the case in failure output instead of dumping the struct's bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplittingTheByteStream : public testing::TestWithParam<SplitCase> {};

TEST_P(SplittingTheByteStream, FindsFramesAndReportsEveryOtherByte) {
  FrameSplitter splitter;
  std::vector<Token> tokens = splitter.feed(GetParam().stream, 1.0);
  // The flush brings out an unfinished tail, without which the cases ending in a partial frame
  // would lack their last garbage token.
  const std::vector<Token> rest = splitter.flush();
  tokens.insert(tokens.end(), rest.begin(), rest.end());
  EXPECT_EQ(seen(tokens), GetParam().expected);
}

// In the torn case the byte four places after the first AA is 01, not FE, so no frame starts
// there. The three bytes before the second AA become garbage and the whole frame after them is
// still found. The function at the end supplies test names, which GoogleTest limits to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplittingTheByteStream,
    testing::Values(
        SplitCase{"pwm_frame", pwm(1, 2, 0x4B), {{true, pwm(1, 2, 0x4B)}}},
        SplitCase{"pin_frame", pin(7, 1), {{true, pin(7, 1)}}},
        // No escaping on the wire: payload bytes may equal the markers.
        SplitCase{"payload_bytes_equal_to_the_markers", pwm(0xAA, 0xFE, 0xFE), {{true, pwm(0xAA, 0xFE, 0xFE)}}},
        SplitCase{"noise_before_a_frame",
                  {0x01, 0x02, 0xAA, 0x01, 0x02, 0x4B, 0xFE},
                  {{false, {0x01, 0x02}}, {true, pwm(1, 2, 0x4B)}}},
        SplitCase{"torn_frame_then_a_whole_one",
                  {0xAA, 0x01, 0x02, 0xAA, 0x01, 0x02, 0x4B, 0xFE},
                  {{false, {0xAA, 0x01, 0x02}}, {true, pwm(1, 2, 0x4B)}}},
        SplitCase{"noise_between_frames",
                  {0xAA, 0xEE, 0x07, 0x01, 0xFE, 0x55, 0xAA, 0xEE, 0x07, 0x00, 0xFE},
                  {{true, pin(7, 1)}, {false, {0x55}}, {true, pin(7, 0)}}},
        SplitCase{"unfinished_frame_at_the_end", {0xAA, 0x01, 0x02}, {{false, {0xAA, 0x01, 0x02}}}},
        SplitCase{
            "frame_without_its_end_marker", {0xAA, 0x01, 0x02, 0x03, 0x04}, {{false, {0xAA, 0x01, 0x02, 0x03, 0x04}}}}),
    [](const testing::TestParamInfo<SplitCase>& param_info) { return std::string(param_info.param.name); });

// The pieces arrive at 1.0 and 1.2, so the stamp checked at the end tells the first byte's time
// from the last one's.
TEST(SplittingTheByteStream, JoinsAFrameThatArrivesInPieces) {
  FrameSplitter splitter;
  EXPECT_TRUE(splitter.feed(Bytes{0xAA, 0x01}, 1.0).empty());
  EXPECT_TRUE(splitter.waiting());
  const std::vector<Token> tokens = splitter.feed(Bytes{0x02, 0x4B, 0xFE}, 1.2);
  ASSERT_EQ(seen(tokens), (std::vector<Seen>{{true, pwm(1, 2, 0x4B)}}));
  EXPECT_DOUBLE_EQ(tokens[0].at, 1.0) << "a frame is stamped with the arrival of its first byte";
}

TEST(SplittingTheByteStream, ReportsLongNoiseInRunsWhileItLasts) {
  FrameSplitter splitter;
  const Bytes noise(40, 0x33);
  const std::vector<Token> tokens = splitter.feed(noise, 1.0);
  // Two full runs come out of feed() itself, before any flush; the remainder of the 40 bytes stays
  // inside until flush() is called.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].bytes.size(), FrameSplitter::max_garbage_run);
  EXPECT_EQ(splitter.flush()[0].bytes.size(), 40 - 2 * FrameSplitter::max_garbage_run);
}

// Exactly one report from five frames also shows that the first four were held without output, and
// that the report carries the first frame's bytes.
TEST(GroupingStopFrames, AWatchdogBurstIsOneLineInEitherLayout) {
  for (const auto& burst : {stop_burst_pwm(1), stop_burst_pin()}) {
    ControlDecoder d(false);
    const std::vector<Report> reports = feed_frames(d, burst, 3.0);
    ASSERT_EQ(kinds(reports), std::vector<Kind>{Kind::stop_burst});
    EXPECT_EQ(reports[0].bytes, burst[0]);
  }
}

TEST(GroupingStopFrames, TheOperatorsDisconnectIsOneLineOnceTheLineSettles) {
  ControlDecoder d(true);
  std::vector<Bytes> disconnect = stop_burst_pwm(1);
  // Dropping the channel 5 frame leaves channels 1 to 4 at value 0, which is the disconnect.
  disconnect.pop_back();
  EXPECT_TRUE(feed_frames(d, disconnect, 3.0).empty());
  EXPECT_TRUE(d.idle(3.1).empty()) << "a burst may still be under way";
  // Exactly settle_seconds after the last byte is already enough, as the decoder compares with >=.
  EXPECT_EQ(kinds(d.idle(3.0 + ControlDecoder::settle_seconds)), std::vector<Kind>{Kind::channel_stop});
}

TEST(GroupingStopFrames, ABrokenOffBurstIsReportedFrameByFrame) {
  ControlDecoder d(true);
  std::vector<Bytes> frames = stop_burst_pin();
  frames.resize(3);
  // Value 45 rules this frame out as the start of a new burst, so it is reported at once and all
  // four frames are counted without a flush.
  frames.push_back(pwm(1, 1, 45));
  EXPECT_EQ(kinds(feed_frames(d, frames, 3.0)), (std::vector<Kind>{Kind::pin, Kind::pin, Kind::pin, Kind::pwm}));
  EXPECT_EQ(d.totals().frames, 4);
}

TEST(GroupingStopFrames, FramesOfTwoLayoutsAreNoBurst) {
  ControlDecoder d(true);
  std::vector<Bytes> frames = stop_burst_pwm(1);
  // This frame has the channel and value due at the fifth place, but its second byte differs from
  // the first frame's. The four held frames are released as a channel_stop, and a channel 5 frame
  // cannot open a new burst, so it goes out alone.
  frames[4] = pin(5, 15);
  std::vector<Report> reports = feed_frames(d, frames, 3.0);
  append(reports, d.finish());
  EXPECT_EQ(kinds(reports), (std::vector<Kind>{Kind::channel_stop, Kind::pin}));
}

// Ten bursts at the watchdog's 100 ms pace.
std::vector<Report> ten_bursts(ControlDecoder& d) {
  std::vector<Report> out;
  // Bursts run from 5.0 to 5.9: the first is shown in full and the other nine are repeats, the
  // earliest at 5.1.
  for (int tick = 0; tick < 10; ++tick) append(out, feed_frames(d, stop_burst_pwm(2), 5.0 + 0.1 * tick));
  return out;
}

TEST(FoldingRepeatedBursts, ARunIsItsFirstBurstAndACountGivenWhenSomethingElseComes) {
  ControlDecoder d(true);
  std::vector<Report> reports = ten_bursts(d);
  // A nonzero value is not held by the grouper, so it reaches the folder immediately and ends the
  // run.
  append(reports, d.feed(pwm(2, 1, 30), 6.5));
  ASSERT_EQ(kinds(reports), (std::vector<Kind>{Kind::stop_burst, Kind::burst_repeats, Kind::pwm}));
  EXPECT_EQ(reports[1].repeats, 9);
  EXPECT_DOUBLE_EQ(reports[1].until, 5.9);
  // Folding hides nine bursts from the lines but not from the totals.
  EXPECT_EQ(d.totals().stop_bursts, 10);
}

TEST(FoldingRepeatedBursts, EveryBurstIsALineWhenFoldingIsOff) {
  ControlDecoder d(false);
  EXPECT_EQ(kinds(ten_bursts(d)), std::vector<Kind>(10, Kind::stop_burst));
}

TEST(FoldingRepeatedBursts, AQuietSpellEndsTheRunAndTheNextBurstShowsInFull) {
  ControlDecoder d(true);
  ten_bursts(d);
  // The last repeat came at about 5.9, so this is some 1.05 s of quiet; the extra 0.05 keeps the
  // check clear of floating-point rounding.
  const std::vector<Report> quiet = d.idle(5.95 + ControlDecoder::repeat_quiet_seconds);
  ASSERT_EQ(kinds(quiet), std::vector<Kind>{Kind::burst_repeats});
  // The same burst as before, yet not folded, because idle() has forgotten the earlier one.
  EXPECT_EQ(kinds(feed_frames(d, stop_burst_pwm(2), 9.0)), std::vector<Kind>{Kind::stop_burst});
}

TEST(FoldingRepeatedBursts, ALongRunIsCountedAtIntervalsWhileItGoesOn) {
  ControlDecoder d(true);
  std::vector<Report> reports;
  // 10 / 0.1 + 5 gives 105 bursts, the last at 10.4. The interval is measured from the first
  // repeat at 0.1, so the count falls due around 10.1. The few bursts after that start another
  // count, which stays held because nothing here ends the run.
  const int ticks = static_cast<int>(ControlDecoder::repeat_interval_seconds / 0.1) + 5;
  for (int tick = 0; tick < ticks; ++tick) append(reports, feed_frames(d, stop_burst_pwm(2), 0.1 * tick));
  EXPECT_EQ(kinds(reports), (std::vector<Kind>{Kind::stop_burst, Kind::burst_repeats}));
}

TEST(FoldingRepeatedBursts, ABurstOfAnotherLayoutStartsANewRun) {
  ControlDecoder d(true);
  std::vector<Report> reports = feed_frames(d, stop_burst_pwm(1), 1.0);
  // The first frames differ in their second byte, so this is no repeat. The earlier burst had no
  // repeats either, so no count line comes between the two.
  append(reports, feed_frames(d, stop_burst_pin(), 1.1));
  EXPECT_EQ(kinds(reports), (std::vector<Kind>{Kind::stop_burst, Kind::stop_burst}));
}

TEST(DecodingOnAQuietLine, AnUnfinishedFrameBecomesGarbageOnceTheLineSettles) {
  ControlDecoder d(true);
  EXPECT_TRUE(d.feed(Bytes{0xAA, 0x01, 0x02}, 2.0).empty());
  EXPECT_TRUE(d.idle(2.1).empty());
  // The line is judged quiet from the last feed at 2.0: 0.1 s was too short above, 0.25 s is
  // enough.
  const std::vector<Report> reports = d.idle(2.0 + ControlDecoder::settle_seconds);
  ASSERT_EQ(kinds(reports), std::vector<Kind>{Kind::garbage});
  EXPECT_EQ(d.totals().garbage_bytes, 3);
}

struct LineCase {
  Report report;
  const char* text;
};

TEST(ReportLines, SayWhatCameInWords) {
  // Reports are filled in member order: kind, at, bytes, repeats, until. The repeats case
  // therefore spans 5.1 to 5.9, printed as 0.8 s, and value 75 shows up again as 4B in the hex
  // part.
  const std::vector<LineCase> cases{
      {{Kind::pwm, 0, pwm(1, 2, 75)}, "pwm      type=1 mode=2 value=75   [AA 01 02 4B FE]"},
      {{Kind::pin, 0, pin(7, 1)}, "pin      pin=7 value=1   [AA EE 07 01 FE]"},
      {{Kind::stop_burst, 0, pwm(1, 1, 0)},
       "stop     watchdog burst, pwm type=1: channels 1-4 value 0, channel 5 value 15"},
      {{Kind::stop_burst, 0, pin(1, 0)},
       "stop     watchdog burst, pin frames: channels 1-4 value 0, channel 5 value 15"},
      {{Kind::channel_stop, 0, pin(1, 0)}, "stop     channels 1-4 value 0 (operator disconnect), pin frames"},
      {{Kind::burst_repeats, 5.1, pwm(1, 1, 0), 9, 5.9}, "stop     same burst 9 more times over 0.8 s"},
      {{Kind::garbage, 0, {0x01, 0xAA}}, "garbage  2 bytes [01 AA]"},
      {{Kind::garbage, 0, {0x55}}, "garbage  1 byte [55]"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(sim::describe(c.report), c.text);
}

TEST(ReplyBytes, AreGivenAsHexadecimalPairs) {
  EXPECT_EQ(sim::parse_hex("06"), Bytes{0x06});
  EXPECT_EQ(sim::parse_hex("aa 01,fe:10"), (Bytes{0xAA, 0x01, 0xFE, 0x10}));
  EXPECT_EQ(sim::parse_hex("AA01"), (Bytes{0xAA, 0x01}));
  // "A" ends on a lone digit, "A 01" has one before a separator, and "0x06" and "zz" contain
  // characters that are not hexadecimal digits.
  for (const char* bad : {"", "A", "A 01", "0x06", "zz"}) EXPECT_FALSE(sim::parse_hex(bad)) << bad;
}

}  // namespace
