#include "output.h"

#include "clock.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// How long std::exit waits for a stalled stream before it gives up the
// queued lines: well inside a service manager's stop timeout.
constexpr std::chrono::milliseconds exit_flush_limit{1000};

// Constant-initialised and trivially destructible: it outlives every thread
// that prints, including those still running while std::exit runs.
constinit OutputQueue queue;

// The journal's err priority, read by journald at the start of a line.
constexpr std::string_view journal_err_prefix = "<3>";

// Set by output_start before the writer and the workers start.
bool out_is_journal = false;
bool err_is_journal = false;

std::atomic<bool> writer_running{false};

// Written by main before the workers start; atomic all the same, since the
// output writer and the network loop may already print.
std::atomic<TraceLevel> trace_level{TraceLevel::all};

bool trace_passes(TraceLevel least) {
  const TraceLevel level = trace_level.load(std::memory_order_relaxed);
  return level != TraceLevel::errors && (least == TraceLevel::commands || level == TraceLevel::all);
}

// The batch of this thread, if one holds its lines.
thread_local OutputBatch::Lines* held = nullptr;

OutputStreams streams() {
  return {STDOUT_FILENO, STDERR_FILENO, err_is_journal ? journal_err_prefix : std::string_view()};
}

// Hands what was queued to its streams: at once where they take it
// without waiting, else through the writer; without a writer, in this
// thread, waiting as long as they do.
void write_out() {
  if (writer_running.load()) {
    queue.write_without_waiting(streams());
  } else {
    queue.write_queued(streams());
  }
}

void queue_line(Stream stream, std::initializer_list<std::string_view> pieces, std::string_view end) {
  const std::string_view prefix = stream == Stream::err ? streams().err_prefix : std::string_view();
  if (held != nullptr) {
    if (held->add(stream, prefix, pieces, end)) return;
    // Full: what it holds goes first, then it starts again.
    queue.push_all(*held);
    held->clear();
    write_out();
    if (held->add(stream, prefix, pieces, end)) return;
  }
  queue.push(stream, prefix, pieces, end);
  write_out();
}

bool is_journal_fd(std::string_view journal_stream, int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && is_journal_stream(journal_stream, st.st_dev, st.st_ino);
}

void* output_writer(void* /*unused*/) {
  // Signals are for the threads that act on them; this one may sit in a
  // write for long.
  sigset_t all{};
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  const OutputStreams to = streams();
  for (;;) {
    const std::uint32_t seen = queue.wake_ups();
    queue.write_queued(to);
    queue.wait_for_lines(seen);
  }
}

void flush_at_exit() { output_flush_for(exit_flush_limit); }

}  // namespace

bool is_journal_stream(std::string_view journal_stream, std::uint64_t device, std::uint64_t inode) {
  const std::size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto number_is = [](std::string_view text, std::uint64_t expected) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty() && value == expected;
  };
  return number_is(journal_stream.substr(0, colon), device) && number_is(journal_stream.substr(colon + 1), inode);
}

void output_start(const char* journal_stream) {
  if (journal_stream != nullptr) {
    out_is_journal = is_journal_fd(journal_stream, STDOUT_FILENO);
    err_is_journal = is_journal_fd(journal_stream, STDERR_FILENO);
  }
  // Every thread that prints may write to the streams: a reader that went
  // away must end a write with EPIPE, not end the daemon. libmosquitto
  // ignores SIGPIPE too, but only once the client exists.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) report_error("ignore SIGPIPE", errno);
  std::atexit(flush_at_exit);
  pthread_t writer{};
  const int error = pthread_create(&writer, nullptr, output_writer, nullptr);
  if (error != 0) {
    report_error("Failed to create output thread", error);
    return;
  }
  pthread_detach(writer);
  writer_running = true;
}

void output_flush_for(std::chrono::milliseconds limit) {
  if (!writer_running.load()) {
    queue.write_queued(streams());
    return;
  }
  const auto deadline = steady_now() + limit;
  while (!queue.drained() && steady_now() < deadline) Delay_Ms(0, 1);
}

OutputBatch::OutputBatch() : outermost_(held == nullptr) {
  if (outermost_) held = &lines_;
}

OutputBatch::~OutputBatch() {
  if (!outermost_) return;
  held = nullptr;
  if (lines_.empty()) return;
  queue.push_all(lines_);
  write_out();
}

void output_set_trace(TraceLevel level) { trace_level.store(level, std::memory_order_relaxed); }

void trace(std::initializer_list<std::string_view> pieces) {
  if (trace_passes(TraceLevel::commands)) queue_line(Stream::out, pieces, "\n");
}

void trace_periodic(std::initializer_list<std::string_view> pieces) {
  if (trace_passes(TraceLevel::all)) queue_line(Stream::out, pieces, "\n");
}

void trace_text(std::string_view text) {
  if (!trace_passes(TraceLevel::commands)) return;
  // The journal takes a line only at its line feed: without one the marker
  // would run into the next line.
  queue_line(Stream::out, {text}, out_is_journal ? "\n" : "");
}

void report(std::initializer_list<std::string_view> pieces) { queue_line(Stream::err, pieces, "\n"); }

void report_error(std::string_view what, int errno_value) { report({what, ": ", ErrorText(errno_value)}); }

// strerror_r, not strerror: the workers report from threads of their own.
// The GNU variant returns the text, which may or may not be the buffer.
ErrorText::ErrorText(int errno_value) : text_(strerror_r(errno_value, buffer_.data(), buffer_.size())) {}
