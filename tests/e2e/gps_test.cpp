// The GPS path: NMEA text written on the GPS terminal, the trace of the
// GNRMC parser, and the position in the status document. Real receiver
// captures and small sentences of our own.
#include "testkit/gtest/daemon_test.h"

#include <gmock/gmock.h>

namespace e2e {
using namespace testkit;
namespace {

constexpr const char* failed = "Failed to parse GNRMC sentence.";
constexpr const char* invalid = "GNRMC data is invalid (status: V)";

class Gps : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    start_daemon();
    if (!daemon->out().wait_for("serial_usart 2 start", 10s)) FAIL() << "the GPS reader did not start";
  }

  // The text of the last line that starts with `prefix`.
  std::string last(std::string_view prefix) const {
    std::string text;
    for (const Line& line : daemon->out().lines())
      if (line.text.starts_with(prefix)) text = line.text.substr(prefix.size());
    return text;
  }
};

TEST_F(Gps, OnlyGnrmcSentencesAreParsed) {
  gps.write(nmea("GPRMC,081836.00,A,3751.6500,S,14507.3600,E,0.0,360.0,130998,011.3,E,A") +
            nmea("GNGGA,081836.00,3751.6500,S,14507.3600,E,1,08,0.9,133.4,M,,M,,") +
            nmea("GNGLL,3751.6500,S,14507.3600,E,081836.00,A,A") + nmea("GLGSV,1,1,01,65,45,123,40,1") +
            "$GNRMC,081836.00,A,3751.6500,S,14507.3600,E garbage without a line end " +
            // The usual sentence without a fix: its empty latitude ends the match.
            nmea("GNRMC,081837.00,V,,,,,,,130998,,,N"));
  ASSERT_TRUE(daemon->out().wait_for(failed, 10s));
  EXPECT_EQ(daemon->out().count(failed), 1u);
  EXPECT_FALSE(daemon->out().find("Time (UTC):"));
  EXPECT_FALSE(daemon->out().find("GNRMC data is invalid"));
}

TEST_F(Gps, SentenceSplitAcrossPollsIsParsedOnceWhenItEnds) {
  const std::string sentence = nmea("GNRMC,123519.00,A,4807.0380,N,01131.0000,E,0.0,84.4,230394,,,A");
  gps.write(sentence.substr(0, 31));
  // Longer than the reader's poll interval, so the halves come in two polls.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(daemon->out().find("Time (UTC):"));
  gps.write(sentence.substr(31));
  const std::optional<std::size_t> lon = daemon->out().wait_for("glongitude:", 10s);
  ASSERT_TRUE(lon);
  const std::vector<Line> lines = daemon->out().lines();
  ASSERT_GE(*lon, 2u);
  EXPECT_EQ(lines[*lon - 2].text, "Time (UTC): 123519.00");
  EXPECT_EQ(lines[*lon - 1].text, "glatitude: 4807.0380");
  EXPECT_EQ(lines[*lon].text, "glongitude: 01131.0000");
  EXPECT_EQ(daemon->out().count("Time (UTC):"), 1u);
}

TEST_F(Gps, InvalidSentencesAfterAFixKeepItsPosition) {
  mqtt();
  const std::string ip = daemon_ip();
  gps.write(nmea("GNRMC,123519.00,A,4807.0380,N,01131.0000,E,0.0,84.4,230394,,,A"));
  ASSERT_TRUE(daemon->out().wait_for("glongitude: 01131.0000", 10s));

  std::string bad_checksum = nmea("GNRMC,123520.00,A,4900.0000,N,00200.0000,E,0.0,84.4,230394,,,A");
  bad_checksum[bad_checksum.size() - 3] = bad_checksum[bad_checksum.size() - 3] == '0' ? '1' : '0';
  gps.write(nmea("GNRMC,123520.00,V,4900.0000,N,00200.0000,E,0.0,84.4,230394,,,N") + bad_checksum +
            // 20 characters: one more than the position holds.
            nmea("GNRMC,123521.00,A,4900.000000000000001,N,00200.0000,E,0.0,84.4,230394,,,A") +
            nmea("GNRMC,123522.00,A,4900.0000,N,00200.00000000000001,E,0.0,84.4,230394,,,A") +
            // 11 characters of time.
            nmea("GNRMC,123523.0000,A,4900.0000,N,00200.0000,E,0.0,84.4,230394,,,A") +
            nmea("GNRMC,123524.00,,4900.0000,N,00200.0000,E,0.0,84.4,230394,,,A"));
  const std::optional<std::size_t> last_failed = daemon->out().wait_for_count(failed, 5, 10s);
  ASSERT_TRUE(last_failed);
  EXPECT_EQ(daemon->out().count(invalid), 1u);
  EXPECT_EQ(daemon->out().count("Time (UTC):"), 1u);

  // The daemon prints each status document as it publishes it: the first
  // one after these sentences still has the fix.
  const std::string expected = status_text(ip, "4807.0380", "01131.0000", 1);
  const std::optional<std::size_t> document = daemon->out().wait_for(R"({"body")", 10s, *last_failed + 1);
  ASSERT_TRUE(document);
  EXPECT_EQ(daemon->out().lines()[*document].text, expected);
  EXPECT_TRUE(wait_status(expected, 10s));
}

TEST_F(Gps, BurstOfOtherSentencesIsReadUpToTheNextRmcInOnePoll) {
  std::string burst;
  for (int i = 0; burst.size() < 8000; ++i)
    burst += nmea("GPGSV,4," + std::to_string(i % 4 + 1) + ",14,02,61,240,43,03,08,092,29,04,22,175,37,06,15,043,31");
  gps.write(burst + nmea("GNRMC,123600.00,A,5105.1234,N,00007.5678,W,0.0,84.4,230394,,,A"));
  const auto written = Clock::now();
  const std::optional<std::size_t> time = daemon->out().wait_for("Time (UTC): 123600.00", 20s);
  ASSERT_TRUE(time);
  // A poll every 2 s; 255 bytes a poll would take more than a minute here.
  EXPECT_LT(seconds_between(written, daemon->out().lines()[*time].time), 5.0);
}

struct Capture {
  const char* name;
  const char* file;
  std::size_t fixes;
  std::size_t invalid;
  std::size_t failed;
  const char* last_time;
  const char* lat;
  const char* lon;
};

class RealCapture : public Gps, public ::testing::WithParamInterface<Capture> {};

TEST_P(RealCapture, EveryGnrmcIsParsedAndTheLastFixIsPublished) {
  const Capture& c = GetParam();
  mqtt();
  const std::string ip = daemon_ip();
  gps.write(read_file(std::filesystem::path(NMEA_CAPTURES_DIR) / c.file));
  // The longitude is the last of the three lines of a fix.
  ASSERT_TRUE(daemon->out().wait_for_count("glongitude:", c.fixes, 60s));
  EXPECT_EQ(daemon->out().count("Time (UTC):"), c.fixes);
  EXPECT_EQ(daemon->out().count(invalid), c.invalid);
  EXPECT_EQ(daemon->out().count(failed), c.failed);
  EXPECT_EQ(last("Time (UTC): "), c.last_time);
  EXPECT_EQ(last("glatitude: "), c.lat);
  EXPECT_EQ(last("glongitude: "), c.lon);
  EXPECT_TRUE(wait_status(status_text(ip, c.lat, c.lon, 1), 10s));
}

// The counts and the last fix of each file, as its README describes it.
INSTANTIATE_TEST_SUITE_P(Gps, RealCapture,
                         ::testing::Values(Capture{"QuectelFixThroughout", "quectel-lc79d-fix.nmea", 29, 0, 0,
                                                   "080427.00", "5002.453527", "01958.831794"},
                                           // 22 sentences without a fix have empty position fields.
                                           Capture{"UbloxNoFixThenFix", "ublox-m8-rx210-nofix-then-fix.nmea", 40, 0, 22,
                                                   "184141.00", "5000.14178", "00838.63752"},
                                           // The last sentence is cut short and has no checksum: it is taken.
                                           Capture{"UbloxTruncatedLastLine", "ublox-max-m8q-truncated-last-line.nmea",
                                                   49, 0, 0, "001053.00", "4404.14083", "12118.85886"},
                                           Capture{"UbloxLineFeedEndings", "ublox-neo-m9n-lf-endings.nmea", 29, 0, 0,
                                                   "223813.00", "3806.63001", "12237.61500"},
                                           Capture{"UbloxLongGsvStream", "ublox-zed-f9p-long-gsv-stream.nmea", 20, 0, 0,
                                                   "004015.00", "4552.65401", "17030.00659"},
                                           // The fix is lost for four sentences (status V, stale position).
                                           Capture{"UnicoreMixedTalkersFixLost",
                                                   "unicore-um621-mixed-talkers-fix-lost-regained.nmea", 9, 4, 0,
                                                   "000712.00", "4404.12824", "12118.84723"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Files that stand in for a receiver and read end-of-file at once (or, for
// /dev/zero, never run dry): the reader tries such a port once per step of
// its back-off, never in a loop, and the watchdog keeps its time.
struct StandIn {
  const char* name;
  const char* path;  // empty: a regular file holding a real capture
};

class GpsStandIn : public DaemonTest, public ::testing::WithParamInterface<StandIn> {};

TEST_P(GpsStandIn, IsTriedOncePerBackOffStepAndTheWatchdogKeepsItsTime) {
  std::string path = GetParam().path;
  if (path.empty()) {
    path = (dir / "capture.nmea").string();
    write_file(path, read_file(std::filesystem::path(NMEA_CAPTURES_DIR) / "quectel-lc79d-fix.nmea"));
  }
  start_daemon({{"DUNECRAWL_GPS_PORT", path}});
  wait_until_commands_are_taken();
  const pid_t pid = daemon->pid();
  const double cpu_before = cpu_seconds(pid);
  const auto from = Clock::now();

  // Type 1: the watchdog trips about 2.1 s after the command.
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  ASSERT_TRUE(wait_for_frames(1 + 3 * 5, 10s)) << "no three stop bursts";
  const std::vector<Frame> frames = control_frames();
  expect_trip_on_schedule(seconds_between(frames[0].time, frames[1].time));
  for (std::size_t burst = 1; burst < 3; ++burst) {
    const double period = seconds_between(frames[1 + 5 * (burst - 1)].time, frames[1 + 5 * burst].time);
    EXPECT_GT(period, burst_period_shortest);
    EXPECT_LT(period, burst_period_longest);
  }

  const double cpu = cpu_seconds(pid) - cpu_before;
  const double wall = seconds_between(from, Clock::now());
  // Since the start, about 8 s: open at 0 s, then retries 1, 2 and 4 s
  // after each loss (at 1, 3 and 7 s).
  const double since_start = seconds_between(daemon->started(), Clock::now());
  const std::size_t lost = daemon->err().count("GPS port lost");
  std::printf("%s: %zu losses in %.1f s; CPU %.2f s in %.1f s\n", GetParam().name, lost, since_start, cpu, wall);
  EXPECT_LE(lost, 5u) << daemon->err().tail(10);
  EXPECT_LE(daemon->err().count("GPS port back"), lost);
  // An idle daemon needs a few milliseconds a second; a reader that spins
  // takes a whole core.
  EXPECT_LT(cpu, 0.3 * wall) << "the daemon spins on its GPS port";
}

INSTANTIATE_TEST_SUITE_P(Gps, GpsStandIn,
                         ::testing::Values(StandIn{"DevNull", "/dev/null"}, StandIn{"RegularFile", ""},
                                           StandIn{"DevZero", "/dev/zero"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace e2e
