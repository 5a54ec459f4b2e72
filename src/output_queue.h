// The output queue: the bounded hold between the threads that print and the
// two output streams. Lines are copied in whole, each tagged with its
// stream, in the order they were queued. The thread that printed writes
// them itself when no one else is writing and the stream takes them without
// waiting (RWF_NOWAIT: a pipe or a socket with room); whatever a stream does
// not take at once, and everything while a write is under way, is left to
// one writer, which does the blocking writes outside the lock, so a reader
// that stalls (a full pipe, a hung journal) holds up that writer alone. At
// 200 commands a second that spares the writer's wake-up, a thread switch
// for every command. When the hold is full, lines are dropped whole and
// counted, and the writer says how many right after the lines that were
// queued before them. The count is of lines of text, which the reader
// misses, not of pushes: one push may hold several lines.
//
// Threads: push, push_all and write_without_waiting from any thread;
// write_queued from the output writer (or, while none runs, from the thread
// that printed); wait_for_lines from the writer; drained from any. The half
// that fills is guarded by mutex_, the half that is being written (and how
// much of it is out) by write_mutex_, which write_without_waiting only
// tries, so a print never waits for a write; the lock order is
// write_mutex_, then mutex_. mutex_ is held only to copy text in or to swap
// the halves, never across a system call. The writer sleeps on a count of
// wake-ups (atomic), which write_without_waiting bumps when it leaves work
// for the writer, and makes a system call for only when the writer sleeps.
// Trace lines leave part of the hold to error lines, which are never
// dropped to make room for trace.
#pragma once

#include "thread_annotations.h"

#include <algorithm>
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
    return add_within(TextSize, LineCount, stream, prefix, pieces, end);
  }
  // The same, when the line fits whole within the first `text_room` bytes
  // and `line_room` lines.
  bool add_within(std::size_t text_room, std::size_t line_room, Stream stream, std::string_view prefix,
                  std::initializer_list<std::string_view> pieces, std::string_view end) {
    std::size_t size = prefix.size() + end.size();
    for (const std::string_view piece : pieces) size += piece.size();
    if (count_ >= line_room || used_ > text_room || size > text_room - used_) return false;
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
  // stream (their text lies together, so a run is one write), leaving out
  // the first `from` bytes of the text, which went out before. `run`
  // returns how much of its text went out; after a run that did not go out
  // whole, returns where the text stopped, else the size of the text.
  template <class F>
  std::size_t write_runs(std::size_t from, F&& run) const {
    std::size_t start = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (i + 1 < count_ && lines_[i + 1].stream == lines_[i].stream) continue;
      const std::size_t end = lines_[i].end;
      if (end > from) {
        const std::size_t begin = std::max(start, from);
        const std::size_t out = run(lines_[i].stream, text(begin, end));
        if (out < end - begin) return begin + out;
      }
      start = end;
    }
    return used_;
  }

  bool empty() const { return count_ == 0; }
  // The size of the text of all lines.
  std::size_t bytes() const { return used_; }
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
  // Kept for error lines: trace lines fill the hold only up to the rest,
  // so that a flood of trace behind a stalled stream never costs an error
  // line. Errors are few; this is room for hundreds of them.
  static constexpr std::size_t error_text_room = std::size_t{8} * 1024;
  static constexpr std::size_t error_line_room = 256;

  constexpr OutputQueue() = default;

  // Queues one line; false when it was dropped. After a drop the hold takes
  // no more lines of that stream until the writer has taken it, so that the
  // dropped lines are all at one place: right before the writer's count of
  // them; after a dropped error line, none of either stream. Writes
  // nothing: write_without_waiting or write_queued does.
  bool push(Stream stream, std::string_view prefix, std::initializer_list<std::string_view> pieces,
            std::string_view end) EXCLUDES(mutex_);
  // Queues the lines of `batch` together, as push would one by one.
  template <std::size_t TextSize, std::size_t LineCount>
  void push_all(const LineBatch<TextSize, LineCount>& batch) EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    for (std::size_t i = 0; i < batch.size(); ++i) add(batch.stream(i), "", {batch.line(i)}, "");
  }

  // Writes what is queued, as far as the streams take it without waiting,
  // when no other thread is writing; wakes the writer for the rest: a write
  // under way, a stream that would block or takes no RWF_NOWAIT, or a count
  // of dropped lines.
  void write_without_waiting(const OutputStreams& to) EXCLUDES(mutex_, write_mutex_);
  // Writes everything queued so far, each run of one stream's lines in one
  // write, then the count of lines dropped since the last round, if any.
  // Blocks for as long as the streams do.
  void write_queued(const OutputStreams& to) EXCLUDES(mutex_, write_mutex_);
  // Returns once the writer may have been given work since `seen` (a value
  // of wake_ups()), at once if it was.
  void wait_for_lines(std::uint32_t seen);
  std::uint32_t wake_ups() const { return wake_ups_.load(); }
  // True when nothing is queued, being written or waiting to be counted.
  bool drained() EXCLUDES(mutex_);

 private:
  using Hold = LineBatch<text_size, line_count>;

  enum class Wait : std::uint8_t { no, yes };
  enum class Take : std::uint8_t { nothing, taken, for_writer };

  bool add(Stream stream, std::string_view prefix, std::initializer_list<std::string_view> pieces, std::string_view end)
      REQUIRES(mutex_);
  // Swaps the halves when lines or a count are queued (with `wait` no, only
  // when no count is: else for_writer); the count goes to `dropped`.
  Take take(Wait wait, std::uint64_t& dropped) REQUIRES(write_mutex_) EXCLUDES(mutex_);
  // Writes the taken half from where the last attempt stopped; true once
  // all of it is out, else it is left over.
  bool write_taken(const OutputStreams& to, Wait wait) REQUIRES(write_mutex_);
  // The taken half is out, and the count after it.
  void round_done() EXCLUDES(mutex_);
  void wake();

  Mutex mutex_;
  // Every member starts as zero bytes, so that the daemon's one queue
  // lies in .bss: no part of the binary, and no page resident until used.
  // The hold that fills is holds_[filling_] (under mutex_); the other one,
  // holds_[1 - filling_], is the taken half, written under write_mutex_.
  // The halves swap only under both locks.
  std::array<Hold, 2> holds_;
  std::size_t filling_ GUARDED_BY(mutex_) = 0;
  // Per stream: lines of it were dropped since the last swap.
  std::array<bool, 2> closed_ GUARDED_BY(mutex_){};
  std::uint64_t dropped_ GUARDED_BY(mutex_) = 0;
  // From a swap until the taken half and its count are out.
  bool writing_ GUARDED_BY(mutex_) = false;
  // Counts the wake-ups, for the writer to sleep on with a futex of its
  // own. Neither std::atomic's wait (it spins on sched_yield before it
  // sleeps) nor a condition variable (its wait marks the mutex contended,
  // so every round ends in a second wake-up) gives the one system call a
  // side that the writer needs while it writes one command after the other.
  // `writer_asleep_` tells a wake whether to make the call at all.
  std::atomic<std::uint32_t> wake_ups_{0};
  std::atomic<bool> writer_asleep_{false};

  Mutex write_mutex_;
  // Set by each swap; before the first, no half is taken.
  std::size_t taken_ GUARDED_BY(write_mutex_) = 0;
  // The taken half is not all out yet, and `sent_` bytes of it are.
  bool left_over_ GUARDED_BY(write_mutex_) = false;
  std::size_t sent_ GUARDED_BY(write_mutex_) = 0;
  // The streams that refused RWF_NOWAIT (a terminal, a file on most file
  // systems, an older kernel): only the writer writes to them.
  std::array<bool, 2> refuse_nowait_ GUARDED_BY(write_mutex_){};
};
