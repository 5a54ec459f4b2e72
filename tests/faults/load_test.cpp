// Load and bad input from the broker: a flood of commands, and thousands of
// documents that are malformed, truncated, nested too deep, huge or of the
// wrong types.
#include "faults_support.h"

#include <gmock/gmock.h>

#include <random>

namespace faults {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::string> lines_with(const LineLog& log, std::string_view needle, std::size_t from) {
  std::vector<std::string> found;
  const std::vector<Line> lines = log.lines();
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].text.find(needle) != std::string::npos) found.push_back(lines[i].text);
  return found;
}

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string envelope(std::string_view head, std::string_view body) {
  return R"({"head":)" + std::string(head) + R"(,"body":)" + std::string(body) + "}";
}

// Documents that the intake must drop before it records any command code.
std::vector<std::string> rejected_documents() {
  std::vector<std::string> docs;
  std::mt19937 random(20240613);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> length(1, 300);
  for (int i = 0; i < 3000; ++i) {
    std::string doc(length(random), '\0');
    for (char& c : doc) c = static_cast<char>(byte(random));
    docs.push_back(doc);
  }
  // Random strings of the documents' own words reach deeper into the parser.
  const std::vector<std::string> words = {"{",
                                          "}",
                                          "[",
                                          "]",
                                          ":",
                                          ",",
                                          R"("head")",
                                          R"("body")",
                                          R"("message_type")",
                                          R"("pwm_ctrl")",
                                          R"("pin_setctrl")",
                                          R"("type")",
                                          R"("val")",
                                          "3",
                                          "4",
                                          "-1",
                                          "1e400",
                                          "null",
                                          "true",
                                          "\"",
                                          "\\"};
  std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
  for (int i = 0; i < 1000; ++i) {
    std::string doc;
    for (std::size_t n = length(random) / 4 + 1; n > 0; --n) doc += words[word(random)];
    docs.push_back(doc);
  }
  // Every cut of real commands, the empty payload included.
  for (const std::string& command : {pwm_command(1, 2, 100), pin_command(7, 1), plain_command(0)})
    for (std::size_t cut = 0; cut < command.size(); ++cut) docs.push_back(command.substr(0, cut));
  // The parser stops at a zero byte.
  docs.push_back(std::string(1, '\0') + pwm_command(1, 2, 100));
  docs.push_back(R"({"he)" + std::string(1, '\0') + R"(ad":{"message_type":3}})");
  // Nested beyond the parser's limit, alone and inside a command.
  docs.push_back(repeat("[", 100000));
  docs.push_back(repeat(R"({"a":)", 50000));
  docs.push_back(envelope(R"({"message_type":3})",
                          R"({"pwm_ctrl":)" + repeat("[", 2000) + repeat("]", 2000) + R"(,"pin_setctrl":null})"));
  // Deep, within the limit, where an object belongs.
  docs.push_back(envelope(repeat("[", 900) + repeat("]", 900), R"({"pwm_ctrl":null,"pin_setctrl":null})"));
  // Numbers JSON does not have.
  for (const char* number : {"NaN", "Infinity", "-Infinity", "nan", "inf", "+3", "0x3", "--3", "1e", ".5", "3e+"}) {
    docs.push_back(
        envelope(std::string(R"({"message_type":)") + number + "}", R"({"pwm_ctrl":null,"pin_setctrl":null})"));
  }
  // Envelope members of every wrong type, and missing.
  for (const char* code : {"0", "3", "4"}) {
    const std::string head = std::string(R"({"message_type":)") + code + "}";
    const std::string body = R"({"pwm_ctrl":{"type":1,"mode":2,"val":100},"pin_setctrl":{"pin":7,"val":1}})";
    for (const char* wrong : {"[]", R"("head")", "3", "null", "true", "[{}]"}) {
      docs.push_back(envelope(wrong, body));
      docs.push_back(envelope(head, wrong));
      docs.push_back(envelope(
          std::string(R"({"message_type":)") + (std::string_view(wrong) == "3" ? "\"3\"" : wrong) + "}", body));
    }
    docs.push_back(R"({"body":)" + body + "}");
    docs.push_back(R"({"head":)" + head + "}");
    docs.push_back(envelope("{}", body));
    docs.push_back(envelope(head, R"({"pwm_ctrl":{"type":1,"mode":2,"val":100}})"));
    docs.push_back(envelope(head, R"({"pin_setctrl":{"pin":7,"val":1}})"));
    docs.push_back("[" + envelope(head, body) + "]");
  }
  for (const char* top : {"3", "null", R"("text")", "[]", "{}", "true"}) docs.push_back(top);
  // Several hundred kilobytes: a command cut short after a long member, and
  // a body that is a long array.
  docs.push_back(envelope(
      R"({"message_type":3})",
      R"({"pad":")" + std::string(400000, 'x') + R"(","pwm_ctrl":{"type":1,"mode":2,"val":100},"pin_setctrl":null)"));
  docs.push_back(envelope(R"({"message_type":3})", "[" + repeat("12345678,", 50000) + "0]"));
  return docs;
}

class Load : public FaultTest {};

TEST_F(Load, AFloodOfCommandsGivesWholeFramesInOrderAndTheDaemonStaysResponsive) {
  start_daemon();
  wait_until_commands_are_taken();

  // PWM type 3, unscaled, so that the watchdog stays quiet and every frame
  // carries the command's own bytes, 0xAA and 0xFE among them.
  constexpr std::size_t most = 40000;
  std::vector<std::string> expected;
  const auto started = Clock::now();
  for (std::size_t i = 0; i < most && Clock::now() - started < 3s; ++i) {
    const int mode = static_cast<int>(i % 251);
    const int val = static_cast<int>((i / 251) % 256);
    publish(pwm_command(3, mode, val));
    expected.push_back(pwm_frame(3, mode, val));
  }
  const std::size_t sent = expected.size();
  const double publishing = seconds_between(started, Clock::now());
  const bool all_taken = wait_for_frames(sent, 180s);
  const double taking = seconds_between(started, Clock::now());
  const std::vector<std::string> frames = hex_of(control_frames());
  std::printf("flood: %zu commands published in %.1f s; %zu frames after %.1f s (%.0f a second)\n", sent, publishing,
              frames.size(), taking, static_cast<double>(frames.size()) / taking);
  ASSERT_TRUE(all_taken) << "only " << frames.size() << " of " << sent << " frames";

  EXPECT_TRUE(whole_frames(control.received()));
  ASSERT_EQ(frames.size(), sent);
  const auto mismatch = std::mismatch(frames.begin(), frames.end(), expected.begin());
  EXPECT_EQ(mismatch.first, frames.end())
      << "frame " << mismatch.first - frames.begin() << " is " << *mismatch.first << ", not " << *mismatch.second;
  EXPECT_EQ(daemon->out().count("message_type: 3"), sent);

  // The next command is acted on at once, and the watchdog trips on its
  // schedule after it.
  const std::size_t from = daemon->out().size();
  publish(pwm_command(1, 2, 100));
  ASSERT_TRUE(daemon->out().wait_for("gtypeTemp:1", 30s, from));
  ASSERT_TRUE(wait_for_frames(sent + 6, 15s));
  const std::vector<Frame> after = control_frames();
  const std::vector<Frame> tail(after.begin() + static_cast<std::ptrdiff_t>(sent), after.end());
  EXPECT_EQ(tail[0].hex, "AA 01 02 4B FE");
  EXPECT_THAT(hex_of({tail.begin() + 1, tail.begin() + 6}), ElementsAreArray(stop_burst("01")));
  expect_trip_on_schedule(seconds_between(tail[0].time, tail[1].time));
}

TEST_F(Load, RejectedDocumentsChangeNothing) {
  start_daemon();
  wait_until_commands_are_taken();
  // PWM type 3: frames go out in the PWM layout and the watchdog stays quiet,
  // so any frame below comes from a document that should have been dropped.
  command_and_wait(pwm_command(3, 9, 9), "gvalTemp:9");
  ASSERT_TRUE(wait_for_frames(1, 10s));
  const std::string ip = daemon_ip();
  const std::size_t from = daemon->out().size();

  const std::vector<std::string> docs = rejected_documents();
  for (const std::string& doc : docs) publish(doc);
  publish("not a command: end of the bad ones");
  ASSERT_TRUE(daemon->err().wait_for("end of the bad ones", 120s)) << "the daemon did not get through them";
  // The status document is as before them.
  const std::size_t status_from = mqtt().messages().size();
  EXPECT_TRUE(wait_status(status_text(ip, "", "", 1), 10s, status_from));
  EXPECT_THAT(lines_with(daemon->out(), "message_type:", from), IsEmpty());

  // Code 0 shows the PWM type as the bad documents left it, and stops the
  // four channels in the layout they left.
  command_and_wait(plain_command(0), "已断开连接");
  EXPECT_THAT(
      handler_trace(daemon->out(), from, 12),
      ElementsAreArray({"gtypeTemp:3", "gmodeTemp:1", "gvalTemp:0", "gtypeTemp:3", "gmodeTemp:2", "gvalTemp:0",
                        "gtypeTemp:3", "gmodeTemp:3", "gvalTemp:0", "gtypeTemp:3", "gmodeTemp:4", "gvalTemp:0"}));
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  ASSERT_TRUE(wait_for_frames(6, 10s));
  const std::vector<std::string> frames = hex_of(control_frames());
  EXPECT_THAT(std::vector(frames.begin(), frames.begin() + 6),
              ElementsAreArray({"AA 03 09 09 FE", "AA 03 01 00 FE", "AA 03 02 00 FE", "AA 03 03 00 FE",
                                "AA 03 04 00 FE", "AA 01 02 4B FE"}));
  std::printf("%zu rejected documents\n", docs.size());
}

// A document the intake takes although a member is odd: what the daemon
// prints for its code, and the frame it writes, if any.
struct OddDocument {
  std::string payload;
  std::string code_line;
  std::optional<std::string> frame;
};

TEST_F(Load, OddMembersOfAcceptedDocumentsFollowTheHandlersRules) {
  // Long, yet within the daemon's largest packet (64 KiB by default).
  const std::string pad = R"("pad":")" + std::string(60000, 'x') + R"(",)";
  const auto pwm = [](std::string_view members) {
    return envelope(R"({"message_type":3})", R"({"pwm_ctrl":{)" + std::string(members) + R"(},"pin_setctrl":null})");
  };
  // Those without a frame first, while PWM type 3 keeps the watchdog quiet:
  // the frames that come are then exactly those listed.
  const std::vector<OddDocument> cases = {
      {envelope(R"({"message_type":1e400})", R"({"pwm_ctrl":null,"pin_setctrl":null})"), "message_type: 2147483647",
       std::nullopt},
      {envelope(R"({"message_type":-1e400})", R"({"pwm_ctrl":null,"pin_setctrl":null})"), "message_type: -2147483648",
       std::nullopt},
      {envelope(R"({"message_type":4.99})", R"({"pwm_ctrl":null,"pin_setctrl":[7,1]})"), "message_type: 4",
       std::nullopt},
      {envelope(R"({"message_type":3})", R"({"pwm_ctrl":"type 1","pin_setctrl":null})"), "message_type: 3",
       std::nullopt},
      {envelope(R"({"message_type":3})", R"({"pwm_ctrl":[1,2,100],"pin_setctrl":null})"), "message_type: 3",
       std::nullopt},
      {pwm(R"("type":"1","mode":[2],"val":{"v":100})"), "message_type: 3", "AA 00 00 00 FE"},
      {pwm(R"("type":true,"mode":false,"val":null)"), "message_type: 3", "AA 01 00 00 FE"},
      {pwm(R"("type":1e400,"mode":-1e400,"val":1e400)"), "message_type: 3", "AA FF 00 FF FE"},
      {pwm(R"("type":259.9,"mode":-1,"val":1e10)"), "message_type: 3", "AA 03 FF FF FE"},
      {pwm(R"("type":1,"mode":2,"val":-1e400)"), "message_type: 3", "AA 01 02 00 FE"},
      {envelope(R"({"message_type":4})", R"({"pwm_ctrl":null,"pin_setctrl":{"pin":1e400,"val":-1e400}})"),
       "message_type: 4", "AA EE FF 00 FE"},
      {envelope(R"({"message_type":3})", "{" + pad + R"("pwm_ctrl":{"type":1,"mode":2,"val":100},"pin_setctrl":null})"),
       "message_type: 3", "AA 01 02 4B FE"},
  };
  start_daemon();
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(3, 9, 9), "gvalTemp:9");
  std::vector<std::string> code_lines{"message_type: 3"};
  std::vector<std::string> frames{"AA 03 09 09 FE"};
  for (const OddDocument& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 120));
    const std::size_t from = daemon->out().size();
    publish(c.payload);
    ASSERT_TRUE(daemon->out().wait_for(c.code_line, 10s, from));
    code_lines.push_back(c.code_line);
    if (c.frame) {
      frames.push_back(*c.frame);
      ASSERT_TRUE(wait_for_frames(frames.size(), 10s));
    }
  }
  EXPECT_THAT(lines_with(daemon->out(), "message_type:", 0), ElementsAreArray(code_lines));
  const std::vector<std::string> got = hex_of(control_frames());
  ASSERT_GE(got.size(), frames.size());
  EXPECT_THAT(std::vector(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(frames.size())),
              ElementsAreArray(frames));
}

}  // namespace
}  // namespace faults
