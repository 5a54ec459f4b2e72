// The simulated GPS receiver: sentences as real receivers write them, a
// drive that the daemon's own parser takes, and 9600-baud pacing.
#include "nmea.h"

#include "testkit/wire.h"

#include "gps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace nmea = sim::nmea;

// 2016-04-03 18:40:40 UTC, the time of the first sentence of the u-blox
// capture tests/data/nmea/ublox-m8-rx210-nofix-then-fix.nmea.
constexpr std::time_t capture_time = 1459708840;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the newline, so it is put back for the checks on the CR LF ending.
  for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
  return out;
}

// The comma-separated fields of a sentence, checksum cut off.
std::vector<std::string> fields(std::string_view sentence) {
  // A sentence without '*' is kept whole, since find then gives npos.
  sentence = sentence.substr(0, sentence.find('*'));
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty fields are kept, so an index is the field's place in the sentence, with the sentence
  // name at 0.
  for (std::size_t comma; (comma = sentence.find(',', start)) != std::string_view::npos; start = comma + 1)
    out.emplace_back(sentence.substr(start, comma - start));
  // What follows the last comma, possibly nothing: twelve commas always give thirteen fields.
  out.emplace_back(sentence.substr(start));
  return out;
}

// Metres between two fixes, on a flat patch of earth.
double metres_between(const nmea::Fix& a, const nmea::Fix& b) {
  // About 111,195 m.
  constexpr double metres_per_degree = 6371000.0 * std::numbers::pi / 180.0;
  const double north = (b.latitude - a.latitude) * metres_per_degree;
  // A degree of longitude shrinks with the cosine of the latitude: at 60 degrees it is half as
  // long as at the equator.
  const double east = (b.longitude - a.longitude) * metres_per_degree * std::cos(a.latitude * std::numbers::pi / 180);
  return std::hypot(north, east);
}

TEST(NmeaSentences, ChecksumsMatchRealReceivers) {
  // Whole lines from the captures in tests/data/nmea, CR LF ended.
  for (const char* line : {"$GNRMC,184040.00,V,,,,,,,030416,,,N*6A\r\n",
                           "$GNRMC,080359.00,A,5002.453527,N,01958.831794,E,0.0,16.6,301120,,,A,V*0D\r\n",
                           "$GNGGA,184041.00,,,,,0,04,28.92,,,,,,*75\r\n",
                           "$GPGSV,4,1,16,02,05,307,,03,21,174,30,04,12,038,28,06,07,270,07*7C\r\n"}) {
    // Cuts off the '$' and everything from '*' on, then has the test kit put them back. This
    // proves the helper against real lines before the satellite test uses it as its reference.
    const std::string_view text(line);
    EXPECT_EQ(testkit::nmea(text.substr(1, text.find('*') - 1)), text);
  }
}

// Time and date are filled in even without a position: 030416 is 3 April 2016.
TEST(NmeaSentences, NoFixLooksLikeAReceiverThatHasNoneYet) {
  EXPECT_EQ(nmea::rmc(capture_time, nmea::Fix{}), "$GNRMC,184040.00,V,,,,,,,030416,,,N*6A\r\n");
  EXPECT_EQ(nmea::gga(capture_time, nmea::Fix{}, 0), "$GNGGA,184040.00,,,,,0,00,99.99,,,,,,*71\r\n");
}

struct CoordinateCase {
  double degrees;
  bool is_latitude;
  const char* field;
  char hemisphere;
};

// The fraction of a degree times 60 gives the minutes: 8.6821 has 0.6821 * 60 = 40.926, so
// 00840.92600. The sign goes into the hemisphere, with zero as E. For 50.99999999 the minutes are
// 59.9999994, which five decimals round to 60, and the field must read 5100, not 5060.
TEST(NmeaSentences, CoordinatesAreDegreesAndMinutes) {
  const std::vector<CoordinateCase> cases{
      {50.0240879, true, "5001.44527", 'N'},
      {-45.8775915, true, "4552.65549", 'S'},
      {8.6821, false, "00840.92600", 'E'},
      {-121.3141, false, "12118.84600", 'W'},
      // Minutes that round up to 60 carry into the degrees.
      {50.99999999, true, "5100.00000", 'N'},
      {0.0, false, "00000.00000", 'E'},
  };
  for (const CoordinateCase& c : cases) {
    const nmea::Coordinate got = c.is_latitude ? nmea::latitude(c.degrees) : nmea::longitude(c.degrees);
    EXPECT_EQ(got.field, c.field) << c.degrees;
    EXPECT_EQ(got.hemisphere, c.hemisphere) << c.degrees;
  }
}

TEST(NmeaSentences, AFixIsTakenByTheDaemonsParser) {
  const nmea::Fix fix{true, -45.8775915, 170.5001248, 7.776, 270.0};
  const std::string rmc = nmea::rmc(capture_time, fix);
  EXPECT_TRUE(nmea_checksum_ok(rmc));
  const std::optional<RmcFields> got = match_gnrmc(rmc);
  // Stops the test when nothing matched, as the lines below dereference the result.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 'A');
  EXPECT_EQ(got->time, "184040.00");
  EXPECT_EQ(got->latitude, "4552.65549");
  EXPECT_EQ(got->north_south, 'S');
  EXPECT_EQ(got->longitude, "17030.00749");
  EXPECT_EQ(got->east_west, 'E');
  // Speed, course and date are read from the raw sentence, at places 7, 8 and 9.
  const std::vector<std::string> f = fields(rmc);
  ASSERT_EQ(f.size(), 13u);
  EXPECT_EQ(f[7], "7.776");
  EXPECT_EQ(f[8], "270.00");
  EXPECT_EQ(f[9], "030416");
}

TEST(NmeaSentences, SatellitesInViewGoFourToASentence) {
  std::vector<nmea::Satellite> sky;
  // Satellite 5 gets a signal strength of 0, which stands for "not tracked" and must come out as
  // an empty field.
  for (int prn = 1; prn <= 5; ++prn) sky.push_back({prn, 10 * prn, 30 * prn, prn == 5 ? 0 : 40});
  const std::vector<std::string> got = nmea::gsv(sky);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], testkit::nmea("GPGSV,2,1,05,01,10,030,40,02,20,060,40,03,30,090,40,04,40,120,40"));
  EXPECT_EQ(got[1], testkit::nmea("GPGSV,2,2,05,05,50,150,")) << "an untracked satellite has no SNR";
  // An empty sky still gives one sentence, with a count of 00.
  EXPECT_EQ(nmea::gsv({}), std::vector<std::string>{testkit::nmea("GPGSV,1,1,00")});
}

// The constructor's argument is the number of seconds without a fix, and the limit belongs to the
// valid side: 2.9 has none, 3.0 has one.
TEST(GeneratedDrive, HasNoFixAtFirstThenAValidOne) {
  const nmea::Drive drive(3);
  for (double t : {0.0, 1.0, 2.9}) {
    EXPECT_FALSE(drive.at(t).valid) << t;
    EXPECT_FALSE(match_gnrmc(nmea::rmc(capture_time, drive.at(t)))) << "no fix: the position fields are empty";
  }
  for (double t : {3.0, 4.0, 500.0}) EXPECT_TRUE(drive.at(t).valid) << t;
}

TEST(GeneratedDrive, MovesAtItsSpeedInTheDirectionOfItsCourse) {
  const nmea::Drive drive(0);
  constexpr double knots_per_m_per_s = 3600.0 / 1852.0;
  for (double t = 0; t < 200; t += 7) {
    const nmea::Fix a = drive.at(t);
    const nmea::Fix b = drive.at(t + 0.5);
    // Short steps, so a corner between them is rare; skip those.
    const double step = metres_between(a, b);
    // On a corner the straight line between the fixes is shorter than the way driven and matches
    // neither course, so the checks below would fail.
    if (std::fabs(a.course_degrees - b.course_degrees) > 1e-6) continue;
    EXPECT_NEAR(step, 0.5 * nmea::Drive::speed_m_per_s, 0.01) << t;
    EXPECT_NEAR(a.speed_knots, nmea::Drive::speed_m_per_s * knots_per_m_per_s, 1e-9);
    const double north = b.latitude - a.latitude;
    const double east = (b.longitude - a.longitude) * std::cos(a.latitude * std::numbers::pi / 180);
    // East before north makes the angle run clockwise from north, as a course does. Due west gives
    // -90, which the next line turns into 270. Degrees will do here, because only the ratio
    // counts.
    double bearing = std::atan2(east, north) * 180 / std::numbers::pi;
    if (bearing < 0) bearing += 360;
    EXPECT_NEAR(bearing, a.course_degrees, 0.5) << t;
  }
}

TEST(GeneratedDrive, GoesRoundAClosedRouteNearItsStart) {
  const nmea::Drive drive(0);
  const nmea::Fix start = drive.at(0);
  double farthest = 0;
  double lap = 0;
  // A lap of 0 means "not found yet". The steps must be fine enough for a sample to fall within
  // half a metre of the start.
  for (double t = 1; t < 1000 && lap == 0; t += 0.25) {
    const double away = metres_between(start, drive.at(t));
    farthest = std::max(farthest, away);
    // The first ten seconds do not count, so that setting off is not taken for coming back.
    if (away < 0.5 && t > 10) lap = t;
  }
  EXPECT_GT(lap, 0) << "the drive comes back to where it started";
  EXPECT_LT(farthest, 500) << "the route is short";
  // The lap is known only to a quarter of a second, hence the wider tolerance of a metre.
  EXPECT_NEAR(metres_between(drive.at(5), drive.at(5 + lap)), 0, 1.0);
}

TEST(GeneratedDrive, AnEpochIsWholeSentencesThatFitOneSecondAt9600Baud) {
  const nmea::Drive drive(2);
  // One epoch before the fix and one after it, as this drive gets its fix at 2 s.
  for (double t : {0.0, 10.0}) {
    const std::string epoch = drive.epoch(t, capture_time);
    EXPECT_LT(epoch.size(), nmea::bytes_per_second_9600) << t;
    const std::vector<std::string> sentences = lines(epoch);
    // Guards the indexing below: RMC, GGA and at least one satellite sentence.
    ASSERT_GE(sentences.size(), 3u);
    EXPECT_TRUE(sentences[0].starts_with("$GNRMC,"));
    EXPECT_TRUE(sentences[1].starts_with("$GNGGA,"));
    for (const std::string& s : sentences) {
      EXPECT_TRUE(s.ends_with("\r\n")) << s;
      // The '*' is looked for separately, so a sentence without a checksum fails here whatever the
      // checker says of it.
      EXPECT_TRUE(s.find('*') != std::string::npos && nmea_checksum_ok(s)) << s;
    }
    for (std::size_t i = 2; i < sentences.size(); ++i) EXPECT_TRUE(sentences[i].starts_with("$GPGSV,")) << i;
  }
}

TEST(Pacing, SendsWhatA9600BaudLineCarries) {
  nmea::Pacer pacer(nmea::bytes_per_second_9600, 96);
  std::size_t total = 0;
  // Each 10 ms tick earns 9.6 bytes, so the fraction has to carry over: cut to 9 every time, the
  // total would be about 900 and miss the 960 expected.
  for (int tick = 0; tick <= 100; ++tick) {
    const std::size_t n = pacer.allowance(0.01 * tick);
    pacer.sent(n);
    total += n;
  }
  EXPECT_NEAR(static_cast<double>(total), 960.0, 10.0);
}

TEST(Pacing, ABlockedPortDoesNotEarnABurstLaterOn) {
  nmea::Pacer pacer(nmea::bytes_per_second_9600, 96);
  pacer.allowance(0);
  // Thirty seconds at 960 bytes a second would earn 28,800 bytes; the second constructor argument
  // caps that at 96.
  EXPECT_EQ(pacer.allowance(30.0), 96u) << "thirty seconds without sending";
  pacer.sent(96);
  // With the credit spent, 0.05 s earns 0.05 * 960 = 48 bytes, so nothing of the blocked time is
  // left over.
  EXPECT_EQ(pacer.allowance(30.05), 48u);
}

}  // namespace
