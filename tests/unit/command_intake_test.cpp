// Intake of command documents: the grace window, the envelope, the trace
// lines and the motion handlers, from payload text to control-port bytes.
#include "command_intake.h"
#include "device_reset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What one document printed, kept per stream so that a case can demand silence on either.
struct Output {
  std::string out;
  std::string err;
};

// The tests hand a document to the fixture's intake and then look at what it can affect: the
// printed lines, the global command state and the bytes that reached the port.
class CommandIntakeTest : public ControlPortTest {
 protected:
  // The default time lies past the grace window, so a test that is not about the window gets its
  // document read. The false passed on says that nothing waits behind this document; its frame
  // then goes out within the call, with no end_loop_turn() needed before port.take().
  Output take(std::string_view payload, std::int64_t now_seconds = past_grace_seconds) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    intake->take(payload, now_seconds, false);
    Output output;
    output.err = testing::internal::GetCapturedStderr();
    output.out = testing::internal::GetCapturedStdout();
    return output;
  }
  // The port in the PWM layout, as a PWM command (5, 6, 7) leaves it, with
  // that command's frame gone out.
  void prime_pwm_layout() {
    EXPECT_TRUE(control->record_drive(FrameValue{FrameLayout::pwm, {5, 6, 7}}).empty());
    // record_drive() alone leaves the frame waiting; the end of the turn writes it. Taking its
    // five bytes afterwards empties the port, so that whatever a test reads later comes from its
    // own document.
    end_loop_turn();
    EXPECT_EQ(port.take().size(), 5u);
  }
};

// The value gmessage_type has before a document is accepted. A case that expects it says that the
// document was refused before its code was stored.
constexpr std::int32_t unchanged = initial_message_type;

// One payload with the exact text expected on both streams, so an extra line fails a case as much
// as a missing one.
struct EnvelopeCase {
  const char* name;
  std::string_view payload;
  std::int32_t code;  // gmessage_type afterwards
  std::string out;
  std::string err;
};

// Both body members must be present, but either may be null or of another type: the code is stored
// and traced before a motion handler looks at its member. That is why code 3 with a null pwm_ctrl
// still prints its message_type line and nothing more. A document that parses but lacks part of
// the envelope is dropped silently; text that does not parse is reported.
TEST_F(CommandIntakeTest, TakesOnlyDocumentsWithAWholeEnvelope) {
  // The error line quotes from where parsing stopped, at most 40 bytes: "not json" fails at its
  // start and is quoted whole, the document cut short fails at its end and gives empty brackets,
  // and the long one gives the @ and the 39 digits after it.
  const std::vector<EnvelopeCase> cases = {
      {"missing head", R"({"body":{"pwm_ctrl":null,"pin_setctrl":null}})", unchanged, "", ""},
      {"head not an object", R"({"head":3,"body":{"pwm_ctrl":null,"pin_setctrl":null}})", unchanged, "", ""},
      {"missing message_type", R"({"head":{},"body":{"pwm_ctrl":null,"pin_setctrl":null}})", unchanged, "", ""},
      {"message_type as the string \"3\"",
       R"({"head":{"message_type":"3"},"body":{"pwm_ctrl":{"mode":2,"type":1,"val":100},"pin_setctrl":null}})",
       unchanged, "", ""},
      {"body not an object", R"({"head":{"message_type":3},"body":[]})", unchanged, "", ""},
      {"missing pin_setctrl", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":1,"val":100}}})",
       unchanged, "", ""},
      {"missing pwm_ctrl", R"({"head":{"message_type":4},"body":{"pin_setctrl":{"pin":7,"val":1}}})", unchanged, "",
       ""},
      {"the daemon's own status document",
       R"({"body":{"ip":"192.168.1.20","ID":"dunecrawl0005","N":"","E":""},"head":{"message_type":1}})", unchanged, "",
       ""},
      {"empty payload", "", unchanged, "", ""},
      {"not JSON", "not json", unchanged, "", "Error before: [not json]\n"},
      {"JSON cut short", R"({"head":{"message_type":3},)", unchanged, "", "Error before: []\n"},
      {"a long bad text is quoted only in part",
       R"({"head":{"message_type":3},"body":@123456789012345678901234567890123456789 and more, never shown})",
       unchanged, "", "Error before: [@123456789012345678901234567890123456789]\n"},
      {"\"pin_setctrl\":null beside a PWM command",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":1,"val":100},"pin_setctrl":null}})", 3,
       "message_type: 3\ngtypeTemp:1\ngmodeTemp:2\ngvalTemp:75\n", ""},
      {"upper-case member names",
       R"({"HEAD":{"Message_Type":4},"Body":{"PWM_CTRL":0,"Pin_SetCtrl":{"PIN":7,"Val":1}}})", 4,
       "message_type: 4\ngpinTemp:7\ngvalTemp:1\n", ""},
      // The refresh worker runs the script, and prints "recam", later.
      {"message_type 2.9 is code 2, which asks for a camera refresh",
       R"({"head":{"message_type":2.9},"body":{"pwm_ctrl":null,"pin_setctrl":null}})", 2, "message_type: 2\n", ""},
      {"text after the JSON value is ignored",
       R"({"head":{"message_type":4},"body":{"pwm_ctrl":null,"pin_setctrl":{"pin":7,"val":1}}}xyz)", 4,
       "message_type: 4\ngpinTemp:7\ngvalTemp:1\n", ""},
      {"unknown code 7 is recorded", R"({"head":{"message_type":7},"body":{"pwm_ctrl":null,"pin_setctrl":null}})", 7,
       "message_type: 7\n", ""},
      {"code 3 whose pwm_ctrl is not an object",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":null,"pin_setctrl":{"pin":7,"val":1}}})", 3,
       "message_type: 3\n", ""},
  };
  for (const EnvelopeCase& c : cases) {
    // The command state is global and outlives a pass of the loop, so each case starts with a
    // reset; a code left by the case before could otherwise pass for this one's result.
    next_case();
    const Output output = take(c.payload);
    EXPECT_EQ(gmessage_type, c.code) << c.name;
    EXPECT_EQ(output.out, c.out) << c.name;
    EXPECT_EQ(output.err, c.err) << c.name;
  }
}

// The same command seen three ways: its trace, the values left in the globals and the frame on the
// wire. They must agree, byte for byte.
struct MotionCase {
  const char* name;
  const char* payload;
  std::string out;
  Payload payload_bytes;  // gtypeTemp (0 for a pin), gmodeTemp or gpinTemp, gvalTemp afterwards
  Bytes frame;
};

// Values are cut to their low byte after scaling. For type 1 a value counts three quarters: 100
// gives 75, and -100 gives -75, which is 181 as a byte. INT_MAX gives 1610612735, or 5FFFFFFF in
// hex, whose low byte is 255; INT_MIN gives -1610612736, whose low byte is 0. Type 3 and pins are
// not scaled, so a pin value of -1 is 255. Type 259, mode 258 and pin 263 become 3, 2 and 7 in the
// same way, by losing 256.
TEST_F(CommandIntakeTest, MotionCommandsAreTracedAndSentAsOneFrame) {
  const std::vector<MotionCase> cases = {
      {"PWM type 1, mode 2, val 100",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":1,"val":100},"pin_setctrl":null}})",
       "message_type: 3\ngtypeTemp:1\ngmodeTemp:2\ngvalTemp:75\n",
       {1, 2, 75},
       {0xAA, 0x01, 0x02, 0x4B, 0xFE}},
      {"PWM type 3 is not scaled",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":3,"val":100},"pin_setctrl":null}})",
       "message_type: 3\ngtypeTemp:3\ngmodeTemp:1\ngvalTemp:100\n",
       {3, 1, 100},
       {0xAA, 0x03, 0x01, 0x64, 0xFE}},
      {"PWM type 259 and mode 258 keep their low bytes",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":258,"type":259,"val":100},"pin_setctrl":null}})",
       "message_type: 3\ngtypeTemp:3\ngmodeTemp:2\ngvalTemp:100\n",
       {3, 2, 100},
       {0xAA, 0x03, 0x02, 0x64, 0xFE}},
      {"PWM val -100",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":1,"val":-100},"pin_setctrl":null}})",
       "message_type: 3\ngtypeTemp:1\ngmodeTemp:2\ngvalTemp:181\n",
       {1, 2, 181},
       {0xAA, 0x01, 0x02, 0xB5, 0xFE}},
      {"PWM val beyond int: the library's INT_MAX",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":1,"val":1e20},"pin_setctrl":null}})",
       "message_type: 3\ngtypeTemp:1\ngmodeTemp:2\ngvalTemp:255\n",
       {1, 2, 255},
       {0xAA, 0x01, 0x02, 0xFF, 0xFE}},
      {"PWM val below int: the library's INT_MIN",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":1,"val":-1e20},"pin_setctrl":null}})",
       "message_type: 3\ngtypeTemp:1\ngmodeTemp:2\ngvalTemp:0\n",
       {1, 2, 0},
       {0xAA, 0x01, 0x02, 0x00, 0xFE}},
      {"PWM val 100.7 counts as 100",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":1,"val":100.7},"pin_setctrl":null}})",
       "message_type: 3\ngtypeTemp:1\ngmodeTemp:2\ngvalTemp:75\n",
       {1, 2, 75},
       {0xAA, 0x01, 0x02, 0x4B, 0xFE}},
      {"PWM val given as text counts as 0",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":1,"val":"100"},"pin_setctrl":null}})",
       "message_type: 3\ngtypeTemp:1\ngmodeTemp:2\ngvalTemp:0\n",
       {1, 2, 0},
       {0xAA, 0x01, 0x02, 0x00, 0xFE}},
      {"pin 7, val 1",
       R"({"head":{"message_type":4},"body":{"pwm_ctrl":null,"pin_setctrl":{"pin":7,"val":1}}})",
       "message_type: 4\ngpinTemp:7\ngvalTemp:1\n",
       {0, 7, 1},
       {0xAA, 0xEE, 0x07, 0x01, 0xFE}},
      {"pin 263, val -1 keep their low bytes, unscaled",
       R"({"head":{"message_type":4},"body":{"pwm_ctrl":null,"pin_setctrl":{"pin":263,"val":-1}}})",
       "message_type: 4\ngpinTemp:7\ngvalTemp:255\n",
       {0, 7, 255},
       {0xAA, 0xEE, 0x07, 0xFF, 0xFE}},
  };
  for (const MotionCase& c : cases) {
    next_case();
    // Starts from a tripped watchdog, so that the zero checked below can only come from the
    // command.
    gPwmCount = watchdog_trip_ticks;
    const Output output = take(c.payload);
    EXPECT_EQ(output.out, c.out) << c.name;
    EXPECT_EQ(output.err, "") << c.name;
    // The second byte tells the layouts apart: EE marks a pin frame, where a PWM frame carries its
    // type. A pin command has no type, so 0 stands in its place in the comparison and gtypeTemp is
    // not looked at.
    const bool pin = c.frame[1] == 0xEE;
    EXPECT_EQ(
        Payload({pin ? std::uint8_t{0} : gtypeTemp.load(), pin ? gpinTemp.load() : gmodeTemp.load(), gvalTemp.load()}),
        c.payload_bytes)
        << c.name;
    EXPECT_EQ(gPwmCount, 0) << c.name << ": the watchdog is reset";
    // Compares everything the port received, so a second frame or a stray byte fails the case too.
    EXPECT_EQ(port.take(), c.frame) << c.name;
  }
}

struct MissingMemberCase {
  const char* payload;
  std::string out;
  std::string err;
};

// The code is stored and traced first, then the members are checked before the command state is
// touched. With "val" missing, for example, the type and mode that are present must not be stored
// either. An empty pwm_ctrl names "mode", so the check stops at the first member it misses and
// prints one line.
TEST_F(CommandIntakeTest, AMotionCommandWithAMissingMemberIsDroppedWithoutEffect) {
  const std::vector<MissingMemberCase> cases = {
      {R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"val":100},"pin_setctrl":null}})",
       "message_type: 3\n", "pwm_ctrl without \"mode\": command dropped\n"},
      {R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"val":100},"pin_setctrl":null}})",
       "message_type: 3\n", "pwm_ctrl without \"type\": command dropped\n"},
      {R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":1},"pin_setctrl":null}})", "message_type: 3\n",
       "pwm_ctrl without \"val\": command dropped\n"},
      {R"({"head":{"message_type":3},"body":{"pwm_ctrl":{},"pin_setctrl":null}})", "message_type: 3\n",
       "pwm_ctrl without \"mode\": command dropped\n"},
      {R"({"head":{"message_type":4},"body":{"pwm_ctrl":null,"pin_setctrl":{"val":1}}})", "message_type: 4\n",
       "pin_setctrl without \"pin\": command dropped\n"},
      {R"({"head":{"message_type":4},"body":{"pwm_ctrl":null,"pin_setctrl":{"pin":7}}})", "message_type: 4\n",
       "pin_setctrl without \"val\": command dropped\n"},
  };
  for (const MissingMemberCase& c : cases) {
    next_case();
    // The state a PWM command left, with the watchdog tripped since.
    prime_pwm_layout();
    // Each number differs from what the documents would store in that global (type 1, mode 2,
    // value 75 or 1, pin 7), so a partial store shows.
    gtypeTemp = 5;
    gmodeTemp = 6;
    gvalTemp = 7;
    gpinTemp = 8;
    gPwmCount = watchdog_trip_ticks;

    const Output output = take(c.payload);
    EXPECT_EQ(output.out, c.out) << c.payload;
    EXPECT_EQ(output.err, c.err) << c.payload;
    EXPECT_EQ(gtypeTemp, 5) << c.payload;
    EXPECT_EQ(gmodeTemp, 6) << c.payload;
    EXPECT_EQ(gvalTemp, 7) << c.payload;
    EXPECT_EQ(gpinTemp, 8) << c.payload;
    // Later stop frames take the layout of the last motion command, so a dropped pin command must
    // not switch it to the pin layout.
    EXPECT_EQ(control->layout(), FrameLayout::pwm) << c.payload;
    EXPECT_EQ(gPwmCount, watchdog_trip_ticks) << c.payload << ": the watchdog stays tripped";
    // The priming frame was already taken, so anything here would be from the dropped command.
    EXPECT_EQ(port.take(), Bytes{}) << c.payload;
  }
}

// The four stops are traced like PWM commands of value 0 for modes 1 to 4, followed by the line
// that says the connection has ended. The frames themselves are not looked at here.
TEST_F(CommandIntakeTest, CodeZeroTracesChannelsOneToFourThenDisconnects) {
  // The stops carry the type last stored, not a fixed one; a 7 makes that visible in the trace.
  // The tripped count below shows that a code 0 resets the watchdog as well.
  gtypeTemp = 7;
  gPwmCount = watchdog_trip_ticks;
  const Output output = take(R"({"head":{"message_type":0},"body":{"pwm_ctrl":null,"pin_setctrl":null}})");
  EXPECT_EQ(output.out,
            "message_type: 0\n"
            "gtypeTemp:7\ngmodeTemp:1\ngvalTemp:0\n"
            "gtypeTemp:7\ngmodeTemp:2\ngvalTemp:0\n"
            "gtypeTemp:7\ngmodeTemp:3\ngvalTemp:0\n"
            "gtypeTemp:7\ngmodeTemp:4\ngvalTemp:0\n"
            "已断开连接\n");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(gmessage_type, 0);
  EXPECT_EQ(gPwmCount, 0);
}

// Code 2 asks main's refresh callable, once per command, and nothing else
// does; a code 2 in the grace window is not taken.
TEST_F(CommandIntakeTest, OnlyAnAcceptedCodeTwoAsksForARefresh) {
  int refreshes = 0;
  // An intake of its own on the fixture's port and stop state, with a counter where the refresh
  // callable goes, so that no refresh is really run.
  CommandIntake counting(*control, stop_state, [&refreshes] { ++refreshes; });
  const auto take_counted = [&](const char* document, std::int64_t now_seconds) {
    // Captured only to keep the trace lines off the test's output; the text is thrown away.
    testing::internal::CaptureStdout();
    counting.take(document, now_seconds, false);
    testing::internal::GetCapturedStdout();
  };
  take_counted(refresh_command, test_start_seconds + 4);
  EXPECT_EQ(refreshes, 0) << "in the grace window";
  for (const char* document : {pwm_command, pin_command, disconnect_command, unknown_command})
    take_counted(document, past_grace_seconds);
  EXPECT_EQ(refreshes, 0) << "codes 3, 4, 0 and 7";
  take_counted(refresh_command, past_grace_seconds);
  // The same document in the same second counts again: the intake does not merge repeated
  // requests.
  take_counted(refresh_command, past_grace_seconds);
  EXPECT_EQ(refreshes, 2);
}

// The limit is in bytes, not characters, and so is the cut.
struct QuotedCase {
  const char* name;
  std::string_view text;
  std::size_t most;
  std::string_view quoted;
};

TEST(QuotedPrefix, IsCutToTheLimitBeforeACharacterThatWouldNotFitWhole) {
  const std::vector<QuotedCase> cases = {
      {"shorter than the limit", "abc", 40, "abc"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd"},
      {"empty", "", 40, ""},
      {"a two-byte character split by the cut", "ab\u00e9c", 3, "ab"},
      {"a two-byte character that fits", "ab\u00e9c", 4, "ab\u00e9"},
      {"a three-byte character split after its first byte", "a\u4e2d", 2, "a"},
      {"a three-byte character split after its second byte", "a\u4e2d", 3, "a"},
      {"a four-byte character split by the cut", "\U0001F697x", 3, ""},
      {"bytes that are no UTF-8 at all are cut where they are", "\xff\xfe\xfd", 2, "\xff\xfe"},
      {"a run of continuation bytes is cut at most three bytes early", "\x80\x80\x80\x80\x80\x80\x80", 6,
       "\x80\x80\x80"},
  };
  for (const QuotedCase& c : cases) EXPECT_EQ(quoted_prefix(c.text, c.most), c.quoted) << c.name;
}

// Times are whole seconds and both ends count, so five values lie inside: 1000 to 1004 for a start
// of 1000. The first document is read at 1005.
TEST(GraceWindow, CoversTheFirstFourSecondsBothEndsIncluded) {
  struct Case {
    std::int64_t now;
    bool inside;
  };
  constexpr std::int64_t start = 1000;
  const std::vector<Case> cases = {{1000, true}, {1001, true}, {1004, true}, {1005, false}, {5000, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(in_grace_window(c.now, start), c.inside) << c.now - start << " s after start";
  }
}

// The text that is not JSON proves the order: outside the window it would give an error line, and
// here stderr must stay empty. The valid PWM command shows that neither its code nor its frame
// gets through.
TEST_F(CommandIntakeTest, ADocumentInTheGraceWindowIsDroppedBeforeItIsRead) {
  const std::vector<const char*> payloads = {
      R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":1,"val":100},"pin_setctrl":null}})",
      "not json",
  };
  for (const char* payload : payloads) {
    next_case();
    // A frame has just gone out, so the port is known to work; the empty read below then means a
    // dropped document and not a port that could not write.
    prime_pwm_layout();
    // The last second of the window, as the intake is handed the time.
    const Output output = take(payload, test_start_seconds + 4);
    // The notice, which says that an expired message is being processed, ends without a newline,
    // and the comparison is exact.
    EXPECT_EQ(output.out, "正在处理过期消息") << payload;
    EXPECT_EQ(output.err, "") << payload;
    EXPECT_EQ(gmessage_type, unchanged) << payload;
    EXPECT_EQ(port.take(), Bytes{}) << payload;
  }
}

}  // namespace
