// The output path: the bounded hold between the printing threads and the
// streams, the count of what it dropped, the order across both streams, a
// command's batch, and the choice of the journal stream.
#include "output_queue.h"
#include "output.h"

#include "testkit/fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A file in memory standing in for a stream.
class MemoryStream {
 public:
  MemoryStream() : fd_(memfd_create("stream", MFD_CLOEXEC)) {}
  ~MemoryStream() { close(fd_); }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  int fd() const { return fd_; }
  std::string text() const {
    std::string all;
    std::array<char, 4096> buffer{};
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd_, buffer.data(), buffer.size(), at);
      if (n <= 0) return all;
      all.append(buffer.data(), static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int fd_;
};

// The queue is big; the test's stack is not.
std::unique_ptr<OutputQueue> make_queue() { return std::make_unique<OutputQueue>(); }

// Pushes `text` until the queue drops it; how many pushes it took. A queue
// that takes more lines than its bound fails the test here, not in an
// endless loop.
std::size_t fill(OutputQueue& queue, Stream stream, std::string_view text, std::string_view end) {
  std::size_t taken = 0;
  while (taken <= OutputQueue::line_count && queue.push(stream, "", {text}, end)) ++taken;
  EXPECT_LE(taken, OutputQueue::line_count) << "the queue went past its bound";
  return taken;
}

TEST(OutputQueue, DropsWholeLinesBeyondItsBoundAndThenSaysHowMany) {
  const auto queue = make_queue();
  MemoryStream out;
  MemoryStream err;
  // 100 bytes a line: the text bound is reached before the line bound.
  const std::string body(99, 'x');
  const std::size_t taken = fill(*queue, Stream::out, body, "\n");
  EXPECT_EQ(taken, (OutputQueue::text_size - OutputQueue::error_text_room) / 100);
  // Once one line was dropped, a line that would still fit is dropped too:
  // the gap is in one place, where the count goes.
  EXPECT_FALSE(queue->push(Stream::out, "", {"y"}, "\n"));
  EXPECT_FALSE(queue->drained());

  queue->write_queued({out.fd(), err.fd(), ""});
  std::string expected;
  for (std::size_t i = 0; i < taken; ++i) expected += body + "\n";
  EXPECT_EQ(out.text(), expected);
  EXPECT_EQ(err.text(), "output stalled: 2 lines dropped\n");
  EXPECT_TRUE(queue->drained());

  // The count starts again, and lines are taken again.
  EXPECT_TRUE(queue->push(Stream::err, "<3>", {"write control frame: ", "port did not drain"}, "\n"));
  queue->write_queued({out.fd(), err.fd(), "<3>"});
  EXPECT_EQ(err.text(), "output stalled: 2 lines dropped\n<3>write control frame: port did not drain\n");
}

TEST(OutputQueue, BoundsTheNumberOfLinesAsWell) {
  const auto queue = make_queue();
  const std::size_t taken = fill(*queue, Stream::out, ".", "");
  EXPECT_EQ(taken, OutputQueue::line_count - OutputQueue::error_line_room);
  MemoryStream out;
  queue->write_queued({out.fd(), out.fd(), "<3>"});
  EXPECT_EQ(out.text(), std::string(taken, '.') + "<3>output stalled: 1 lines dropped\n");
}

TEST(OutputQueue, ErrorLinesHaveRoomOfTheirOwnThatTraceNeverTakes) {
  const auto queue = make_queue();
  // Trace behind a stalled stream, far more than the hold takes.
  const std::string trace(99, 't');
  const std::size_t traced = fill(*queue, Stream::out, trace, "\n");
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(queue->push(Stream::out, "", {trace}, "\n"));
  // Every error line that fits its own room is taken, trace or not.
  const std::string error = "control port lost: hung up " + std::string(72, 'e');
  std::size_t errors = 0;
  while (errors <= OutputQueue::line_count && queue->push(Stream::err, "<3>", {error}, "\n")) {
    ++errors;
    EXPECT_FALSE(queue->push(Stream::out, "", {trace}, "\n"));
  }
  EXPECT_EQ(errors, (OutputQueue::text_size - traced * (trace.size() + 1)) / (error.size() + 4));
  // Once an error line was dropped, the hold is full for both.
  EXPECT_FALSE(queue->push(Stream::err, "<3>", {"x"}, "\n"));

  MemoryStream out;
  MemoryStream err;
  queue->write_queued({out.fd(), err.fd(), "<3>"});
  std::string expected_out;
  for (std::size_t i = 0; i < traced; ++i) expected_out += trace + "\n";
  EXPECT_EQ(out.text(), expected_out);
  std::string expected_err;
  for (std::size_t i = 0; i < errors; ++i) expected_err += "<3>" + error + "\n";
  const std::size_t dropped = 1 + 100 + errors + 2;
  EXPECT_EQ(err.text(), expected_err + "<3>output stalled: " + std::to_string(dropped) + " lines dropped\n");
}

// What one dropped push loses, as lines of text: the count is what a reader
// of the stream misses, whatever the number of pushes that held them.
struct DroppedCase {
  const char* name;
  std::string_view prefix;
  std::array<std::string_view, 4> pieces;  // the unused ones empty
  std::string_view end;
  std::size_t lines;
};

TEST(OutputQueue, CountsTheLinesOfTextItDropsNotThePushes) {
  const std::vector<DroppedCase> cases = {
      {"one line", "", {"message_type: 3"}, "\n", 1},
      {"a handler's three lines in one push", "", {"gtypeTemp:3\ngmodeTemp:1\ngvalTemp:20"}, "\n", 3},
      {"line feeds across the pieces", "", {"gpinTemp:", "7", "\ngvalTemp:", "9"}, "\n", 2},
      {"an error line's prefix", "<3>", {"write control frame: port did not drain"}, "\n", 1},
      {"text without a line feed", "", {"正在处理过期消息"}, "", 1},
      {"a line and the start of one", "", {"{}\n{"}, "", 2},
      {"nothing at all", "", {}, "", 1},
  };
  for (const DroppedCase& c : cases) {
    const auto queue = make_queue();
    fill(*queue, Stream::out, ".", "");
    // The push above was dropped as well: one line.
    const auto& p = c.pieces;
    EXPECT_FALSE(queue->push(Stream::out, c.prefix, {p[0], p[1], p[2], p[3]}, c.end)) << c.name;
    MemoryStream out;
    MemoryStream err;
    queue->write_queued({out.fd(), err.fd(), ""});
    EXPECT_EQ(err.text(), "output stalled: " + std::to_string(1 + c.lines) + " lines dropped\n") << c.name;
  }
}

TEST(OutputQueue, CountsEveryLineOfABatchItDrops) {
  const auto queue = make_queue();
  fill(*queue, Stream::out, ".", "");
  // A PWM command's trace as the command intake holds it: four lines of
  // text in two pushes.
  OutputBatch::Lines command;
  command.add(Stream::out, "", {"message_type: 3"}, "\n");
  command.add(Stream::out, "", {"gtypeTemp:3\ngmodeTemp:1\ngvalTemp:20"}, "\n");
  queue->push_all(command);
  queue->push_all(command);
  MemoryStream out;
  MemoryStream err;
  queue->write_queued({out.fd(), err.fd(), ""});
  EXPECT_EQ(err.text(), "output stalled: 9 lines dropped\n");
}

TEST(OutputQueue, KeepsTheOrderAcrossBothStreams) {
  const auto queue = make_queue();
  MemoryStream both;
  queue->push(Stream::out, "", {"message_type: 3"}, "\n");
  queue->push(Stream::out, "", {"gtypeTemp:3\ngmodeTemp:1\ngvalTemp:20"}, "\n");
  queue->push(Stream::err, "", {"write control frame: port did not drain"}, "\n");
  queue->push(Stream::out, "", {"正在处理过期消息"}, "");
  queue->push(Stream::out, "", {"{}"}, "\n");
  queue->write_queued({both.fd(), both.fd(), ""});
  EXPECT_EQ(both.text(),
            "message_type: 3\ngtypeTemp:3\ngmodeTemp:1\ngvalTemp:20\n"
            "write control frame: port did not drain\n正在处理过期消息{}\n");
}

// A pipe in place of a stream, read without blocking, of one page: a few
// lines fill it.
class SmallPipe {
 public:
  SmallPipe() {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) return;
    reader_ = std::make_unique<testkit::Fd>(ends[0]);
    writer_ = std::make_unique<testkit::Fd>(ends[1]);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    fcntl(ends[1], F_SETPIPE_SZ, page);
  }
  static constexpr int page = 4096;
  int fd() const { return writer_ ? writer_->get() : -1; }
  std::string read_waiting() const {
    std::string text;
    std::array<char, page> buffer{};
    for (ssize_t n = 0; (n = read(reader_->get(), buffer.data(), buffer.size())) > 0;)
      text.append(buffer.data(), static_cast<std::size_t>(n));
    return text;
  }

 private:
  std::unique_ptr<testkit::Fd> reader_;
  std::unique_ptr<testkit::Fd> writer_;
};

// Whether the system under the test writes to a pipe with RWF_NOWAIT.
// qemu-user, which runs the arm64 build here, refuses the flag: there every
// line goes through the writer, as on a kernel older than 4.14.
bool pipes_take_nowait_writes() {
  SmallPipe pipe;
  char byte = '.';
  iovec piece{&byte, 1};
  return pwritev2(pipe.fd(), &piece, 1, -1, RWF_NOWAIT) == 1;
}

// Who writes a command's lines: the printing thread when the stream takes
// them without waiting, else the writer, woken for them.
struct PrinterCase {
  const char* name;
  bool stream_is_a_pipe;  // else a file in memory, which refuses RWF_NOWAIT
  bool lines_dropped_before;
  bool written_by_the_printer;
};

TEST(OutputQueue, ThePrintingThreadWritesWhatTheStreamTakesWithoutWaiting) {
  if (!pipes_take_nowait_writes()) GTEST_SKIP() << "this system refuses RWF_NOWAIT on a pipe";
  const std::vector<PrinterCase> cases = {
      {"a pipe with room", true, false, true},
      {"a file", false, false, false},
      // The count must follow the lines before it at once: the writer's.
      {"a pipe, with a count of dropped lines to say", true, true, false},
  };
  const std::string command = "message_type: 3\ngtypeTemp:3\ngmodeTemp:1\ngvalTemp:20\n";
  for (const PrinterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto queue = make_queue();
    SmallPipe pipe;
    MemoryStream file;
    MemoryStream err;
    const OutputStreams to{c.stream_is_a_pipe ? pipe.fd() : file.fd(), err.fd(), ""};
    const auto text = [&] { return c.stream_is_a_pipe ? pipe.read_waiting() : file.text(); };
    if (c.lines_dropped_before) {
      fill(*queue, Stream::err, ".", "");
    }
    ASSERT_EQ(queue->push(Stream::out, "", {command}, ""), !c.lines_dropped_before);
    const std::uint32_t wake_ups = queue->wake_ups();
    queue->write_without_waiting(to);
    EXPECT_EQ(queue->wake_ups() == wake_ups, c.written_by_the_printer);
    EXPECT_EQ(queue->drained(), c.written_by_the_printer);
    const std::string by_printer = text();
    EXPECT_EQ(by_printer, c.written_by_the_printer ? command : "");
    queue->write_queued(to);
    EXPECT_TRUE(queue->drained());
    if (!c.lines_dropped_before) {
      EXPECT_EQ(by_printer + text(), command);
    }
  }
}

TEST(OutputQueue, WhatAFullPipeDidNotTakeGoesOutFirstAndFromTheWriter) {
  if (!pipes_take_nowait_writes()) GTEST_SKIP() << "this system refuses RWF_NOWAIT on a pipe";
  const auto queue = make_queue();
  SmallPipe pipe;
  MemoryStream err;
  const OutputStreams to{pipe.fd(), err.fd(), ""};
  // One and a half pipes of lines: the printer writes the first page.
  std::string expected;
  for (int i = 0; i < SmallPipe::page * 3 / 2 / 20; ++i) {
    const std::string line = "gvalTemp:" + std::to_string(1000000000 + i);
    queue->push(Stream::out, "", {line}, "\n");
    expected += line + "\n";
  }
  std::uint32_t wake_ups = queue->wake_ups();
  queue->write_without_waiting(to);
  EXPECT_NE(queue->wake_ups(), wake_ups);
  std::string out = pipe.read_waiting();
  EXPECT_EQ(out, expected.substr(0, SmallPipe::page));

  // The pipe has room again, but the rest is the writer's, and a later
  // line must not go ahead of it.
  queue->push(Stream::out, "", {"message_type: 3"}, "\n");
  expected += "message_type: 3\n";
  wake_ups = queue->wake_ups();
  queue->write_without_waiting(to);
  EXPECT_NE(queue->wake_ups(), wake_ups);
  EXPECT_EQ(pipe.read_waiting(), "");
  EXPECT_FALSE(queue->drained());
  queue->write_queued(to);
  out += pipe.read_waiting();
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(queue->drained());
  EXPECT_EQ(err.text(), "");
}

// The daemon's own output, with fds 1 and 2 on files for the test's span.
class StandardStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    dup2(out.fd(), STDOUT_FILENO);
    dup2(err.fd(), STDERR_FILENO);
  }
  void TearDown() override { restore(); }
  void restore() {
    if (saved_out_ < 0) return;
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }

  MemoryStream out;
  MemoryStream err;

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
};

TEST_F(StandardStreams, ABatchHoldsItsLinesUntilItEnds) {
  std::string held_out;
  std::string held_err;
  {
    const OutputBatch batch;
    trace({"message_type: ", Decimal(4)});
    report({"pin_setctrl without \"pin\": command dropped"});
    {
      const OutputBatch inner;
      trace({"gpinTemp:", Decimal(7)});
    }
    held_out = out.text();
    held_err = err.text();
  }
  output_flush_for(std::chrono::milliseconds(1000));
  const std::string after_out = out.text();
  const std::string after_err = err.text();
  restore();
  EXPECT_EQ(held_out, "");
  EXPECT_EQ(held_err, "");
  EXPECT_EQ(after_out, "message_type: 4\ngpinTemp:7\n");
  EXPECT_EQ(after_err, "pin_setctrl without \"pin\": command dropped\n");
}

struct JournalCase {
  const char* name;
  const char* journal_stream;
  bool names_the_stream;
};

TEST(JournalStream, IsTheStreamWhoseDeviceAndInodeItNames) {
  // The stream: device 64769, inode 4096 (and a device above 32 bits).
  const std::vector<JournalCase> cases = {
      {"this stream", "64769:4096", true},
      {"another inode", "64769:4097", false},
      {"another device", "64768:4096", false},
      {"empty", "", false},
      {"no inode", "64769", false},
      {"empty inode", "64769:", false},
      {"empty device", ":4096", false},
      {"trailing text", "64769:4096 ", false},
      {"a sign", "+64769:4096", false},
      {"a negative inode", "64769:-4096", false},
  };
  for (const JournalCase& c : cases)
    EXPECT_EQ(is_journal_stream(c.journal_stream, 64769, 4096), c.names_the_stream) << c.name;
  EXPECT_TRUE(is_journal_stream("18446744073709551615:1", UINT64_MAX, 1));
}

}  // namespace
