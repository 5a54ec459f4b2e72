// The output path: the bounded hold between the printing threads and the
// streams, the count of what it dropped, the order across both streams, a
// command's batch, and the choice of the journal stream.
#include "output_queue.h"
#include "output.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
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

TEST(OutputQueue, DropsWholeLinesBeyondItsBoundAndThenSaysHowMany) {
  const auto queue = make_queue();
  MemoryStream out;
  MemoryStream err;
  // 100 bytes a line: the text bound is reached before the line bound.
  const std::string body(99, 'x');
  std::size_t taken = 0;
  while (queue->push(Stream::out, "", {body}, "\n")) ++taken;
  EXPECT_EQ(taken, OutputQueue::text_size / 100);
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
  std::size_t taken = 0;
  while (queue->push(Stream::out, "", {"."}, "")) ++taken;
  EXPECT_EQ(taken, OutputQueue::line_count);
  MemoryStream out;
  queue->write_queued({out.fd(), out.fd(), "<3>"});
  EXPECT_EQ(out.text(), std::string(taken, '.') + "<3>output stalled: 1 lines dropped\n");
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
