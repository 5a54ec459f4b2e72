// The output queue: the bounded hold between the threads that print and the
// two output streams. Lines are copied in whole, each tagged with its
// stream, in the order they were queued; one writer takes everything queued
// at once and does the blocking writes outside the lock, so a reader that
// stalls (a full pipe, a hung journal) holds up that writer alone. When the
// hold is full, lines are dropped whole and counted, and the writer says how
// many right after the lines that were queued before them.
//
// Threads: push and push_all from any thread; write_queued from the output
// writer (or, while none runs, from the thread that printed), one at a time;
// wait_for_lines from the writer; drained from any. The half that fills is
// guarded by mutex_, the half that is being written by write_mutex_; the
// lock order is write_mutex_, then mutex_. mutex_ is held only to copy text
// in or to swap the halves, never across a system call. The writer sleeps
// on a count of pushes (atomic), which a push wakes only when it sleeps.
#pragma once

#include "thread_annotations.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

enum class Stream : std::uint8_t { out, err };

// Lines of text with their streams, in fixed buffers.
template <std::size_t TextSize, std::size_t LineCount>
class LineBatch {
 public:
  // Appends one line, `prefix`, the pieces and `end`, or nothing when it
  // does not fit whole.
  bool add(Stream stream, std::string_view prefix, std::initializer_list<std::string_view> pieces,
           std::string_view end) {
    std::size_t size = prefix.size() + end.size();
    for (const std::string_view piece : pieces) size += piece.size();
    if (count_ == LineCount || size > TextSize - used_) return false;
    copy(prefix);
    for (const std::string_view piece : pieces) copy(piece);
    copy(end);
    lines_[count_++] = Line{stream, used_};
    return true;
  }

  std::size_t size() const { return count_; }
  Stream stream(std::size_t i) const { return lines_[i].stream; }
  std::string_view line(std::size_t i) const { return text(i == 0 ? 0 : lines_[i - 1].end, lines_[i].end); }

  // Calls `run(stream, text)` for each run of consecutive lines of one
  // stream: their text lies together, so a run is one write.
  template <class F>
  void for_each_run(F&& run) const {
    std::size_t start = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (i + 1 < count_ && lines_[i + 1].stream == lines_[i].stream) continue;
      run(lines_[i].stream, text(start, lines_[i].end));
      start = lines_[i].end;
    }
  }

  bool empty() const { return count_ == 0; }
  void clear() {
    count_ = 0;
    used_ = 0;
  }

 private:
  struct Line {
    Stream stream;
    std::size_t end;  // offset just past the line's text
  };

  void copy(std::string_view piece) {
    piece.copy(text_.data() + used_, piece.size());
    used_ += piece.size();
  }
  std::string_view text(std::size_t start, std::size_t end) const { return {text_.data() + start, end - start}; }

  std::array<char, TextSize> text_{};
  std::array<Line, LineCount> lines_{};
  std::size_t count_ = 0;
  std::size_t used_ = 0;
};

// Where the writer puts the lines, and what starts each error line.
struct OutputStreams {
  int out_fd;
  int err_fd;
  std::string_view err_prefix;
};

class OutputQueue {
 public:
  // About 20 seconds of a command stream at 200 commands a second, and far
  // more than a pipe holds: a short stall of the reader loses nothing.
  static constexpr std::size_t text_size = std::size_t{64} * 1024;
  static constexpr std::size_t line_count = 2048;

  constexpr OutputQueue() = default;

  // Queues one line; false when it was dropped. After a drop the hold takes
  // no more lines until the writer has taken it, so that the dropped lines
  // are all at one place: right before the writer's count of them.
  bool push(Stream stream, std::string_view prefix, std::initializer_list<std::string_view> pieces,
            std::string_view end) EXCLUDES(mutex_);
  // Queues the lines of `batch` together, as push would one by one.
  template <std::size_t TextSize, std::size_t LineCount>
  void push_all(const LineBatch<TextSize, LineCount>& batch) EXCLUDES(mutex_) {
    {
      const MutexLock lock(mutex_);
      for (std::size_t i = 0; i < batch.size(); ++i) add(batch.stream(i), "", {batch.line(i)}, "");
    }
    wake();
  }

  // Writes everything queued so far, each run of one stream's lines in one
  // write, then the count of lines dropped since the last round, if any.
  // Blocks for as long as the streams do.
  void write_queued(const OutputStreams& to) EXCLUDES(mutex_, write_mutex_);
  // Returns once a line may have been queued since `seen` (a value of
  // queued()), at once if one was.
  void wait_for_lines(std::uint32_t seen);
  std::uint32_t queued() const { return pushes_.load(); }
  // True when nothing is queued, being written or waiting to be counted.
  bool drained() EXCLUDES(mutex_);

 private:
  using Hold = LineBatch<text_size, line_count>;

  bool add(Stream stream, std::string_view prefix, std::initializer_list<std::string_view> pieces, std::string_view end)
      REQUIRES(mutex_);
  void wake();

  Mutex mutex_;
  // Every member starts as zero bytes, so that the daemon's one queue
  // lies in .bss: no part of the binary, and no page resident until used.
  // The hold that fills is holds_[filling_] (under mutex_); the other one
  // belongs to write_queued (under write_mutex_).
  std::array<Hold, 2> holds_;
  std::size_t filling_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::uint64_t dropped_ GUARDED_BY(mutex_) = 0;
  bool writing_ GUARDED_BY(mutex_) = false;
  // Counts the pushes, for the writer to sleep on with a futex of its own.
  // Neither std::atomic's wait (it spins on sched_yield before it sleeps)
  // nor a condition variable (its wait marks the mutex contended, so every
  // round ends in a second wake-up) gives the one system call a side that
  // the writer needs while it writes one command after the other.
  // `writer_asleep_` tells a push whether to make the call at all.
  std::atomic<std::uint32_t> pushes_{0};
  std::atomic<bool> writer_asleep_{false};

  Mutex write_mutex_;
};
