#include "output.h"

#include "clock.h"
#include "whole_number.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

static_assert(std::is_trivially_destructible_v<Output>, "an Output outlives the threads that print");

namespace {

// How long std::exit waits for a stalled stream before it gives up the
// queued lines: well inside a service manager's stop timeout.
constexpr std::chrono::milliseconds exit_flush_limit{1000};

// The journal's err priority, read by journald at the start of a line.
constexpr std::string_view journal_err_prefix = "<3>";

// The process's output (output.h): the default one until main installs its
// own.
constinit Output default_output;
std::atomic<Output*> process_output{&default_output};

Output& current() { return *process_output.load(std::memory_order_acquire); }

// The batch of this thread, if one holds its lines.
thread_local OutputBatch::Lines* held = nullptr;

bool is_journal_fd(std::string_view journal_stream, int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && is_journal_stream(journal_stream, st.st_dev, st.st_ino);
}

void flush_at_exit() { current().flush_for(exit_flush_limit); }

}  // namespace

bool is_journal_stream(std::string_view journal_stream, std::uint64_t device, std::uint64_t inode) {
  const std::size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto number_is = [](std::string_view text, std::uint64_t expected) {
    return parse_whole_number<std::uint64_t>(text) == expected;
  };
  return number_is(journal_stream.substr(0, colon), device) && number_is(journal_stream.substr(colon + 1), inode);
}

OutputStreams Output::streams() const {
  return {STDOUT_FILENO, STDERR_FILENO, err_is_journal_ ? journal_err_prefix : std::string_view()};
}

// Hands what was queued to its streams: at once where they take it
// without waiting, else through the writer; without a writer, in this
// thread, waiting as long as they do.
void Output::write_out() {
  if (writer_running_.load()) {
    queue_.write_without_waiting(streams());
  } else {
    queue_.write_queued(streams());
  }
}

bool Output::trace_passes(TraceLevel least) const {
  const TraceLevel level = trace_level_.load(std::memory_order_relaxed);
  return level != TraceLevel::errors && (least == TraceLevel::commands || level == TraceLevel::all);
}

void Output::queue_line(Stream stream, std::initializer_list<std::string_view> pieces, std::string_view end) {
  const std::string_view prefix = stream == Stream::err ? streams().err_prefix : std::string_view();
  if (held != nullptr) {
    if (held->add(stream, prefix, pieces, end)) return;
    // Full: what it holds goes first, then it starts again.
    queue_.push_all(*held);
    held->clear();
    write_out();
    if (held->add(stream, prefix, pieces, end)) return;
  }
  queue_.push(stream, prefix, pieces, end);
  write_out();
}

void* Output::writer(void* output) {
  // Signals are for the threads that act on them; this one may sit in a
  // write for long.
  sigset_t all{};
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  auto& self = *static_cast<Output*>(output);
  const OutputStreams to = self.streams();
  for (;;) {
    const std::uint32_t seen = self.queue_.wake_ups();
    self.queue_.write_queued(to);
    self.queue_.wait_for_lines(seen);
  }
}

void Output::start(const char* journal_stream) {
  if (journal_stream != nullptr) {
    out_is_journal_ = is_journal_fd(journal_stream, STDOUT_FILENO);
    err_is_journal_ = is_journal_fd(journal_stream, STDERR_FILENO);
  }
  // Every thread that prints may write to the streams: a reader that went
  // away must end a write with EPIPE, not end the daemon. libmosquitto
  // ignores SIGPIPE too, but only once the client exists.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) report_error("ignore SIGPIPE", errno);
  std::atexit(flush_at_exit);
  pthread_t thread{};
  const int error = pthread_create(&thread, nullptr, writer, this);
  if (error != 0) {
    report_error("Failed to create output thread", error);
    return;
  }
  pthread_detach(thread);
  writer_running_ = true;
}

void Output::flush_for(std::chrono::milliseconds limit) {
  if (!writer_running_.load()) {
    queue_.write_queued(streams());
    return;
  }
  const auto deadline = steady_now() + limit;
  while (!queue_.drained() && steady_now() < deadline) Delay_Ms(0, 1);
}

void output_install(Output& output) { process_output.store(&output, std::memory_order_release); }

void output_flush_for(std::chrono::milliseconds limit) { current().flush_for(limit); }

OutputBatch::OutputBatch() : outermost_(held == nullptr) {
  if (outermost_) held = &lines_;
}

OutputBatch::~OutputBatch() {
  if (!outermost_) return;
  held = nullptr;
  if (lines_.empty()) return;
  current().queue_batch(lines_);
}

void trace(std::initializer_list<std::string_view> pieces) {
  Output& output = current();
  if (output.trace_passes(TraceLevel::commands)) output.queue_line(Stream::out, pieces, "\n");
}

void trace_periodic(std::initializer_list<std::string_view> pieces) {
  Output& output = current();
  if (output.trace_passes(TraceLevel::all)) output.queue_line(Stream::out, pieces, "\n");
}

void trace_text(std::string_view text) {
  Output& output = current();
  if (!output.trace_passes(TraceLevel::commands)) return;
  // The journal takes a line only at its line feed: without one the marker
  // would run into the next line.
  output.queue_line(Stream::out, {text}, output.out_is_journal() ? "\n" : "");
}

void report(std::initializer_list<std::string_view> pieces) { current().queue_line(Stream::err, pieces, "\n"); }

void report_error(std::string_view what, int errno_value) { report({what, ": ", ErrorText(errno_value)}); }

// strerror_r, not strerror: the workers report from threads of their own.
// The GNU variant returns the text, which may or may not be the buffer.
ErrorText::ErrorText(int errno_value) : text_(strerror_r(errno_value, buffer_.data(), buffer_.size())) {}
