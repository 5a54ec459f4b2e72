// The output helper: every trace line (standard output) and every error or
// warning line (standard error) of the daemon goes through here, so that how
// a line reaches its stream is decided in one place. A line is handed over
// whole, as pieces of text, and written whole: lines of two threads never
// mix. A print never waits for its stream: the line is copied into the
// output queue (output_queue.h), and the printing thread writes it at once
// when the stream takes it without waiting and no other write is under
// way; otherwise the output writer, a thread of its own, does the writes
// and waits for the stream. When the streams stall, lines beyond the
// queue's bound are dropped and counted, and one line on standard error
// says how many once they flow again. Lines keep their order, across both
// streams.
//
// When a stream is the journal (systemd names it in JOURNAL_STREAM), error
// lines carry the journal's "err" priority and the grace marker ends its
// line; elsewhere every byte is as the daemon has always printed it.
//
// Threads: main builds the Output, installs it (output_install) first
// thing, before any other thread runs, and starts it and sets its trace
// level before the workers start; the free functions below run in any
// thread. Shares the output queue (its own locks) and the journal choice,
// written by start before the writer and the workers start ("start
// order"). No print takes a lock of its caller's, and it holds the queue's
// only to copy text or for a write that does not wait, so a caller may
// print while holding one, though none needs to. SIGPIPE is ignored from
// start on: any thread that prints may write to a pipe whose reader is
// gone.
//
// The installed Output is the one process-wide hook of the output: every
// module, in every thread, prints through the free functions trace, report
// and the rest, as do the signal thread on its way out and the library
// callbacks, and the lines of all of them share one queue so that they keep
// their order. Handing an Output to each of them would thread one argument
// through every call that may print, for the same single object. Until main
// installs one, and in processes that install none (the tests), lines go
// out through a default Output without a writer, in the printing thread.
#pragma once

#include "output_queue.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

// How much trace goes out (DUNECRAWL_TRACE); error lines always go out.
enum class TraceLevel {
  all,       // every line, as the daemon has always printed them
  commands,  // what happened (commands, connections, ports), not the lines that repeat on a timer
  errors,    // no trace lines at all
};

// The queue, the writer thread and the choices of how lines are written.
// Constant-initialised and trivially destructible, so that one with static
// storage outlives every thread that prints, including those still running
// while std::exit runs.
class Output {
 public:
  constexpr Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Which of the two streams are the journal, decided from JOURNAL_STREAM
  // (null when unset) and the streams' descriptors; then starts the output
  // writer. Lines printed before it are written by the printing thread, as
  // are all lines if the writer cannot start (reported). Registers a flush
  // with atexit, so that std::exit keeps what was printed.
  void start(const char* journal_stream);

  // Set from main once the settings are read, before the workers start;
  // lines printed before it all go out.
  void set_trace(TraceLevel level) { trace_level_.store(level, std::memory_order_relaxed); }

  // Waits at most `limit` for every queued line to be written.
  void flush_for(std::chrono::milliseconds limit);

  // The line's way out, for the free functions below.
  bool trace_passes(TraceLevel least) const;
  void queue_line(Stream stream, std::initializer_list<std::string_view> pieces, std::string_view end);
  bool out_is_journal() const { return out_is_journal_; }
  // Queues a batch's lines together and writes them out.
  template <std::size_t TextSize, std::size_t LineCount>
  void queue_batch(const LineBatch<TextSize, LineCount>& batch) {
    queue_.push_all(batch);
    write_out();
  }

 private:
  OutputStreams streams() const;
  void write_out();
  static void* writer(void* output);

  OutputQueue queue_;
  // Set by start before the writer and the workers start.
  bool out_is_journal_ = false;
  bool err_is_journal_ = false;
  std::atomic<bool> writer_running_{false};
  // Written by main before the workers start; atomic all the same, since
  // the output writer and the network loop may already print.
  std::atomic<TraceLevel> trace_level_{TraceLevel::all};
};

// Makes `output` the process's output (see above); main's, once, before any
// other thread runs. It must live until the process ends.
void output_install(Output& output);

// Waits at most `limit` for every line queued in the process's output to be
// written: before the process exits.
void output_flush_for(std::chrono::milliseconds limit);

// True when JOURNAL_STREAM ("device:inode", both decimal, as systemd sets
// it) names the stream with this device and inode.
bool is_journal_stream(std::string_view journal_stream, std::uint64_t device, std::uint64_t inode);

// Holds the lines that this thread prints while it lives and queues them
// together when it ends, so that they go out in one write, after whatever
// the thread did meanwhile: the command intake holds a command's trace until
// its handler has written the frames. Batches on one thread do not nest: an
// inner one holds nothing of its own. Lines beyond its size go ahead of it
// in order, as if it had ended there.
class OutputBatch {
 public:
  OutputBatch();
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

  // The lines of a command with a report or two fit with room to spare.
  using Lines = LineBatch<2048, 32>;

 private:
  Lines lines_;
  bool outermost_;
};

// One line on standard output: the pieces, then a line feed. A piece may
// hold line feeds of its own; the whole text still goes out as one.
void trace(std::initializer_list<std::string_view> pieces);
// The same, for a line that repeats on a timer (a GPS fix every second, the
// status document every 3 s): the first to go when the trace is quietened.
void trace_periodic(std::initializer_list<std::string_view> pieces);
// Text on standard output without a line feed, flushed at once.
void trace_text(std::string_view text);

// One line on standard error: the pieces, then a line feed.
void report(std::initializer_list<std::string_view> pieces);
// "what: <reason for errno_value>", the form perror gives.
void report_error(std::string_view what, int errno_value);

// A number as decimal text, for a piece of a line.
class Decimal {
 public:
  template <std::integral T>
  explicit Decimal(T value) {
    length_ =
        static_cast<std::size_t>(std::to_chars(text_.data(), text_.data() + text_.size(), value).ptr - text_.data());
  }
  operator std::string_view() const { return {text_.data(), length_}; }

 private:
  std::array<char, 24> text_{};  // 20 digits and a sign fit
  std::size_t length_ = 0;
};

// The system's text for an errno value, for a piece of a line.
class ErrorText {
 public:
  explicit ErrorText(int errno_value);
  operator std::string_view() const { return text_; }

 private:
  std::array<char, 128> buffer_{};  // the longest glibc message is under 60
  std::string_view text_;
};
