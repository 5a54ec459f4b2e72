// Where the daemon's lines go: a standard output that nobody reads must not
// hold up the watchdog or the status documents, and lines it could not take
// are counted; when the streams are the journal, error lines carry their
// priority and the grace marker ends its line.
#include "faults_support.h"

#include "testkit/error.h"
#include "testkit/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <regex>

namespace faults {
namespace {

// The same windows as the watchdog's own test: a trip about 2.1 s after the
// last motion command and a burst every 100 ms, with room for the phase of
// the tick and a loaded machine, but not for a 150 ms tick.
constexpr double first_burst_earliest = 1.9;
constexpr double first_burst_latest = 2.6;
constexpr double burst_period_shortest = 0.08;
constexpr double burst_period_longest = 0.13;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool is_status_document(const Message& message) { return message.payload.find(R"({"body":{"ip":)") == 0; }

// The daemon with its standard output and standard error on descriptors of
// the test's choosing instead of the rig's line readers.
class OutputTest : public FaultTest {
 protected:
  void start_daemon_on(int out_fd, int err_fd, const std::map<std::string, std::string>& changes = {}) {
    std::map<std::string, std::string> env = daemon_env();
    for (const auto& [name, value] : changes) env[name] = value;
    messages_at_start = mqtt().messages().size();
    process = std::make_unique<Process>(SpawnSpec{.argv = with_rig_prefix({built_daemon().string()}),
                                                  .env = environment_entries(env),
                                                  .cwd = dir.path(),
                                                  .stdout_fd = out_fd,
                                                  .stderr_fd = err_fd});
  }

  // The daemon's first status document: it reads its clock for the grace
  // window before it publishes, so this marks its start.
  Clock::time_point first_status() {
    const std::optional<std::size_t> first = mqtt().wait_message(is_status_document, 20s, messages_at_start);
    if (!first) fail("no status document from the daemon");
    return mqtt().messages()[*first].time;
  }

  void stop_daemon_process() {
    if (process && !process->stop()) ADD_FAILURE() << "the daemon ended before the test stopped it";
    process.reset();
  }

  void TearDown() override {
    stop_daemon_process();
    FaultTest::TearDown();
  }

  std::unique_ptr<Process> process;
  std::size_t messages_at_start = 0;
};

// Reads what is waiting on a non-blocking descriptor.
std::string read_waiting(int fd) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

TEST_F(OutputTest, AStalledStandardOutputHoldsUpNeitherTheWatchdogNorTheStatus) {
  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
  Fd reader(pipe[0]);
  Fd writer(pipe[1]);
  // Only our end: the daemon's end blocks, as a pipe to a journal does.
  ASSERT_EQ(fcntl(reader.get(), F_SETFL, O_NONBLOCK), 0);
  // The smallest pipe the kernel makes (one page): a few dozen commands
  // fill it, as a journal that has stopped reading would be full.
  ASSERT_GT(fcntl(writer.get(), F_SETPIPE_SZ, 4096), 0);
  const std::filesystem::path err_file = dir / "stderr";
  Fd err(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_GE(err.get(), 0);
  start_daemon_on(writer.get(), err.get());
  writer.reset();
  wait_for_grace_end(first_status());

  // More trace than the pipe and any bound of the daemon's hold, so that
  // lines must be dropped; the last command differs from the others.
  constexpr int commands = 1500;
  for (int i = 0; i < commands; ++i) publish(pwm_command(1, 1, 20));
  publish(pwm_command(1, 2, 100));
  const std::string last = pwm_frame(1, 2, 75);
  const auto deadline = Clock::now() + 30s;
  std::optional<Frame> last_frame;
  while (!last_frame && Clock::now() < deadline) {
    for (const Frame& frame : control_frames())
      if (frame.hex == last) last_frame = frame;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(last_frame) << "the daemon stopped taking commands once its standard output was full";
  const std::size_t statuses_before = mqtt().messages().size();

  std::this_thread::sleep_for(first_burst_latest * 1s + 3s);
  const std::vector<Frame> frames = control_frames();
  auto after = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.hex == last; });
  ASSERT_NE(after, frames.end());
  ++after;
  ASSERT_GE(frames.end() - after, 5 * 20) << "too few stop frames after the last command";
  const std::vector<std::string> burst = stop_burst("01");
  std::vector<double> periods;
  for (auto b = after; frames.end() - b >= 5; b += 5) {
    ASSERT_THAT(hex_of({b, b + 5}), ::testing::ElementsAreArray(burst));
    if (b != after) periods.push_back(seconds_between((b - 5)->time, b->time));
  }
  const double first = seconds_between(last_frame->time, after->time);
  EXPECT_GT(first, first_burst_earliest);
  EXPECT_LT(first, first_burst_latest);
  EXPECT_GT(median(periods), burst_period_shortest);
  EXPECT_LT(median(periods), burst_period_longest);
  EXPECT_TRUE(mqtt().wait_message(is_status_document, 4s, statuses_before))
      << "no status document reached the broker while standard output was stalled";

  // The reader comes back: what was held goes out in whole lines, then one
  // line says how many were dropped.
  std::string out;
  std::string errors;
  const std::regex dropped_line("(^|\n)output stalled: ([1-9][0-9]*) lines dropped\n");
  std::smatch dropped;
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    out += read_waiting(reader.get());
    errors = read_file(err_file);
    if (std::regex_search(errors, dropped, dropped_line)) break;
  }
  ASSERT_FALSE(dropped.empty()) << "standard error:\n" << errors;
  std::printf("lines dropped while standard output was stalled: %s\n", dropped[2].str().c_str());
  std::this_thread::sleep_for(200ms);
  out += read_waiting(reader.get());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // The daemon takes its own status documents as commands too, and drops
  // those of its grace window with a marker that has no line break.
  const std::regex whole_line(
      R"((正在处理过期消息)*(message_type: 3|gtypeTemp:1|gmodeTemp:[12]|gvalTemp:(15|75)|\{"body":\{"ip":.*\}\}|ip:[0-9.]*|)"
      R"(serial_usart [12] start|Mqttbeat start|Connected to broker|open cam|close cam|)"
      R"(skipped [0-9]+ superseded commands on channels 01 0[12](, 01 0[12])?))");
  std::size_t start = 0;
  for (std::size_t end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
    const std::string line = out.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(line, whole_line)) << "a torn line: " << line;
  }
}

// The file's text once it holds `needle`, or after 10 s.
std::string wait_for_text(const std::filesystem::path& file, std::string_view needle) {
  std::string text;
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    text = read_file(file);
    if (text.find(needle) != std::string::npos) break;
  }
  return text;
}

struct JournalCase {
  const char* name;
  bool streams_are_the_journal;
  const char* marker_then;  // what follows the grace marker
  const char* error_line;   // how the parse error starts its line
};

// systemd names the stream it connected in JOURNAL_STREAM, as device:inode.
std::string stream_id(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) fail_errno("fstat");
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST_F(OutputTest, OnTheJournalErrorsCarryTheirPriorityAndTheGraceMarkerEndsItsLine) {
  const std::vector<JournalCase> cases = {
      {"the journal", true, "正在处理过期消息\n", "\n<3>Error before: ["},
      {"another stream", false, "正在处理过期消息正在处理过期消息", "Error before: ["},
  };
  std::size_t subscriptions = 1;  // the test's client
  for (const JournalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path log = dir / "log";
    Fd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0);
    const std::filesystem::path elsewhere = dir / "elsewhere";
    write_file(elsewhere, "");
    Fd other(::open(elsewhere.c_str(), O_RDONLY | O_CLOEXEC));
    start_daemon_on(file.get(), file.get(),
                    {{"JOURNAL_STREAM", stream_id(c.streams_are_the_journal ? file.get() : other.get())}});
    const Clock::time_point started = first_status();
    // mosquitto logs "<client> <qos> <topic>" once a subscription is in place.
    ASSERT_TRUE(broker.wait_for_log(std::string(" 0 ") + device_id, ++subscriptions, 10s));
    publish(plain_command(0));
    publish(plain_command(0));
    wait_for_grace_end(started);
    publish("{\"head\":");
    publish(pwm_command(3, 1, 20));
    const std::string text = wait_for_text(log, "gvalTemp:20\n");
    EXPECT_NE(text.find(c.marker_then), std::string::npos) << text;
    EXPECT_NE(text.find(c.error_line), std::string::npos) << text;
    EXPECT_EQ(text.find("<3>") != std::string::npos, c.streams_are_the_journal) << text;
    // Trace lines stay at the stream's own level.
    EXPECT_NE(text.find("\nmessage_type: 3\ngtypeTemp:3\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("<3>message_type"), std::string::npos) << text;
    stop_daemon_process();
  }
}

}  // namespace
}  // namespace faults
