// The GNRMC parser and the GPS line assembly in front of it.
#include "gps.h"
#include "device_reset.h"
#include "gps_reader.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Real sentences from a Quectel LC79D (fix), a u-blox M8 (no fix yet), a
// Unicore UM621 (fix lost) and a u-blox MAX-M8Q (cut off before its
// checksum).
constexpr const char* quectel_fix = "$GNRMC,080359.00,A,5002.453527,N,01958.831794,E,0.0,16.6,301120,,,A,V*0D\r\n";
// Each coordinate is printed as the sentence sent it, with no hemisphere letter and no conversion
// to decimal degrees.
constexpr const char* quectel_fix_trace = "Time (UTC): 080359.00\nglatitude: 5002.453527\nglongitude: 01958.831794\n";
// With the position fields empty the pattern does not match, so this ends in the general failure
// line and not in the one that names the status.
constexpr const char* ublox_no_fix = "$GNRMC,184040.00,V,,,,,,,030416,,,N*6A\r\n";
// The fields are filled in here, so the pattern matches and it is the status V that turns the
// sentence down, with a message of its own.
constexpr const char* unicore_fix_lost = "$GNRMC,000706.00,V,4404.12938,N,12118.84590,W,,,090624,,,N,V*36\r\n";
constexpr const char* ublox_cut_off = "$GNRMC,001053.00,A,4404.14083,N,12118.85886,W,0.\r\n";
// One text serves three causes: no match, a wrong checksum and a coordinate that is too long. The
// flags in RmcCase tell them apart.
constexpr const char* failed = "Failed to parse GNRMC sentence.\n";

struct Fix {
  std::string lat;
  std::string lon;
};
// Differs from the coordinates of every case, so an untouched store can be told from an
// overwritten one.
const Fix earlier_fix{"4807.038", "01131.000"};

// Builds strings from the loaded arrays, each read up to its first NUL, so the result outlives the
// local Position and compares by value.
Fix stored_fix() {
  const Position position = position_load();
  return Fix{position.lat.data(), position.lon.data()};
}

std::string parse_traced(const std::string& sentence) {
  testing::internal::CaptureStdout();
  parse_gnrmc(sentence.c_str());
  return testing::internal::GetCapturedStdout();
}

// The two flags are checked apart from the parse result, because a fix is stored only if the
// pattern matches, the checksum holds, the status is A and both coordinates have at most 19
// characters.
struct RmcCase {
  const char* name;
  std::string sentence;
  // Tells about the shape only: it is also true for status V with filled fields and for a
  // coordinate of 20 characters, which the parser refuses later.
  bool matches;
  // Also true for a sentence that carries no checksum, such as ublox_cut_off.
  bool checksum_ok;
  std::string out;
  Fix fix;  // afterwards; earlier_fix when the sentence is not taken
};

class GnrmcTest : public DeviceStateTest {};

TEST_F(GnrmcTest, TakesOnlyValidFixesAndKeepsTheLastOne) {
  const std::vector<RmcCase> cases = {
      {"valid fix", quectel_fix, true, true, quectel_fix_trace, {"5002.453527", "01958.831794"}},
      {"checksum in lower-case hex",
       "$GNRMC,080359.00,A,5002.453527,N,01958.831794,E,0.0,16.6,301120,,,A,V*0d\r\n",
       true,
       true,
       quectel_fix_trace,
       {"5002.453527", "01958.831794"}},
      {"no checksum",
       ublox_cut_off,
       true,
       true,
       "Time (UTC): 001053.00\nglatitude: 4404.14083\nglongitude: 12118.85886\n",
       {"4404.14083", "12118.85886"}},
      {"time of 10 characters",
       "$GNRMC,080359.000,A,5002.453527,N,01958.831794,E,0.0\r\n",
       true,
       true,
       "Time (UTC): 080359.000\nglatitude: 5002.453527\nglongitude: 01958.831794\n",
       {"5002.453527", "01958.831794"}},
      {"fields of 19 characters",
       "$GNRMC,080359.00,A,5002.45352712345678,N,01958.8317941234567,E\r\n",
       true,
       true,
       "Time (UTC): 080359.00\nglatitude: 5002.45352712345678\nglongitude: 01958.8317941234567\n",
       {"5002.45352712345678", "01958.8317941234567"}},
      {"no fix: status V, empty fields", ublox_no_fix, false, true, failed, earlier_fix},
      {"fix lost: status V with fields", unicore_fix_lost, true, true, "GNRMC data is invalid (status: V)\n",
       earlier_fix},
      {"status D (differential) is no valid fix", "$GNRMC,080359.00,D,5002.453527,N,01958.831794,E,0.0\r\n", true, true,
       "GNRMC data is invalid (status: D)\n", earlier_fix},
      {"status a: only an upper-case A is a fix", "$GNRMC,080359.00,a,5002.453527,N,01958.831794,E,0.0\r\n", true, true,
       "GNRMC data is invalid (status: a)\n", earlier_fix},
      {"time of 11 characters", "$GNRMC,080359.0000,A,5002.453527,N,01958.831794,E,0.0\r\n", false, true, failed,
       earlier_fix},
      {"empty status field", "$GNRMC,080359.00,,5002.453527,N,01958.831794,E,0.0\r\n", false, true, failed,
       earlier_fix},
      {"missing east/west field", "$GNRMC,080359.00,A,5002.453527,N,01958.831794", false, true, failed, earlier_fix},
      {"$GNRMC not at the start", "xx$GNRMC,080359.00,A,5002.453527,N,01958.831794,E,0.0\r\n", false, true, failed,
       earlier_fix},
      {"talker GP", "$GPRMC,080359.00,A,5002.453527,N,01958.831794,E,0.0\r\n", false, true, failed, earlier_fix},
      {"latitude of 20 characters", "$GNRMC,080359.00,A,5002.453527123456789,N,01958.831794,E\r\n", true, true, failed,
       earlier_fix},
      {"longitude of 20 characters", "$GNRMC,080359.00,A,5002.453527,N,01958.83179412345678,E\r\n", true, true, failed,
       earlier_fix},
      {"garbled digit: checksum does not match",
       "$GNRMC,080359.00,A,5002.453528,N,01958.831794,E,0.0,16.6,301120,,,A,V*0D\r\n", true, false, failed,
       earlier_fix},
      {"garbled digit: lower-case checksum does not match",
       "$GNRMC,080359.00,A,5002.453528,N,01958.831794,E,0.0,16.6,301120,,,A,V*0d\r\n", true, false, failed,
       earlier_fix},
  };
  for (const RmcCase& c : cases) {
    // Seeded again for each case, since an accepted sentence overwrites the store and would hide a
    // wrong write in the next one.
    position_store(earlier_fix.lat, earlier_fix.lon);
    EXPECT_EQ(match_gnrmc(c.sentence).has_value(), c.matches) << c.name;
    EXPECT_EQ(nmea_checksum_ok(c.sentence), c.checksum_ok) << c.name;
    EXPECT_EQ(parse_traced(c.sentence), c.out) << c.name;
    const Fix fix = stored_fix();
    EXPECT_EQ(fix.lat, c.fix.lat) << c.name;
    EXPECT_EQ(fix.lon, c.fix.lon) << c.name;
  }
}

// Feeds the bytes to the line and returns what the parser printed.
std::string feed(GpsLine& line, std::string_view bytes) {
  testing::internal::CaptureStdout();
  // The length travels with the span, so a piece cut from the middle of a sentence needs no
  // terminator.
  gps_line_feed(line, std::span(bytes.data(), bytes.size()));
  return testing::internal::GetCapturedStdout();
}

class GpsLineTest : public DeviceStateTest {};

TEST_F(GpsLineTest, ASentenceSplitAcrossPollsIsParsedOnceAtItsLineFeed) {
  const std::string_view sentence = quectel_fix;
  // Both pieces are non-empty at every split. The last one leaves only the line feed for the
  // second call, which shows that the carriage return alone does not start the parser.
  for (std::size_t split = 1; split < sentence.size(); ++split) {
    // Without this the latitude from the previous split would still be there and fail the check
    // for an empty one.
    position_store("", "");
    GpsLine line;
    EXPECT_EQ(feed(line, sentence.substr(0, split)), "") << "split at " << split;
    EXPECT_EQ(stored_fix().lat, "") << "split at " << split;
    // Comparing the whole output also rules out a second parse, which would print the trace twice.
    EXPECT_EQ(feed(line, sentence.substr(split)), quectel_fix_trace) << "split at " << split;
    EXPECT_EQ(stored_fix().lat, "5002.453527") << "split at " << split;
  }
}

TEST_F(GpsLineTest, OtherSentencesAndTalkersAreNotParsed) {
  GpsLine line;
  // Empty output means the parser was never called: handed the GP talker directly, it prints its
  // failure line.
  EXPECT_EQ(feed(line,
                 "$GNGGA,080359.00,5002.453527,N,01958.831794,E,1,12,0.8,250.1,M,40.2,M,,*7E\r\n"
                 "$GPRMC,080359.00,A,5002.453527,N,01958.831794,E,0.0,16.6,301120,,,A,V*13\r\n"
                 "$GPGGA,080359.00,5002.453527,N,01958.831794,E,1,12,0.8,250.1,M,40.2,M,,*60\r\n"),
            "");
  EXPECT_EQ(stored_fix().lat, "");
}

TEST_F(GpsLineTest, BytesAfterTheLineFeedJoinTheLineAndAnotherLineFeedHandsItOverAgain) {
  GpsLine line;
  EXPECT_EQ(feed(line, quectel_fix), quectel_fix_trace);
  EXPECT_EQ(feed(line, "noise"), "");
  EXPECT_EQ(feed(line, "\n"), quectel_fix_trace);
  // A line feed does not empty the buffer. The noise was appended behind the complete sentence, so
  // the second line feed passed on text that still began with a valid fix.
  EXPECT_EQ(std::string_view(line.text.data(), line.length), std::string(quectel_fix) + "noise\n");
}

// The head has 48 characters, so 207 of the 300 zeros fit into 255. The "*00" is cut off with the
// rest, and the sentence then counts as one without a checksum.
TEST_F(GpsLineTest, AnOverlongSentenceIsCutAt255AndStillParsed) {
  const std::string head = "$GNRMC,080359.00,A,5002.453527,N,01958.831794,E,";
  const std::string overlong = head + std::string(300, '0') + "*00\r\n";
  GpsLine line;
  EXPECT_EQ(feed(line, overlong), quectel_fix_trace);
  EXPECT_EQ(std::string_view(line.text.data(), line.length), std::string_view(overlong).substr(0, 255));
  // The byte after the 255 stored characters stays a NUL, so the full buffer can still be read as
  // a C string.
  EXPECT_EQ(line.text[255], '\0');

  // The next '$' starts afresh.
  EXPECT_EQ(feed(line, ublox_cut_off), "Time (UTC): 001053.00\nglatitude: 4404.14083\nglongitude: 12118.85886\n");
  // The new fix replaced the one from the overlong sentence, so nothing of the full buffer got in
  // its way.
  EXPECT_EQ(stored_fix().lat, "4404.14083");
}

}  // namespace
