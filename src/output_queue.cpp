#include "output_queue.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace {

// Writes all of `text`. A stream that cannot be written (a closed pipe, a
// full disk) has nowhere to report that, so the rest is dropped, as stdio
// drops it. A descriptor that someone made non-blocking is waited on: this
// is the one thread that may wait. Returns the size of `text`: none of it
// is left to write.
std::size_t write_all(int fd, std::string_view text) {
  const std::size_t size = text.size();
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd stream{fd, POLLOUT, 0};
      if (poll(&stream, 1, -1) < 0 && errno != EINTR) break;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return size;
}

// The refusals of RWF_NOWAIT: a file that cannot honour it (EOPNOTSUPP), a
// kernel before 4.14 that knows no such flag (EINVAL), or none that knows
// pwritev2 (ENOSYS).
bool refuses_nowait(int error) { return error == EOPNOTSUPP || error == EINVAL || error == ENOSYS; }

// Writes as much of `text` as the stream takes without waiting; how much
// that was. A refusal of RWF_NOWAIT sets `refused`, and the writer writes
// the rest; any other failure drops the rest, as write_all does.
std::size_t write_some(int fd, std::string_view text, bool& refused) {
  std::size_t out = 0;
  while (out < text.size()) {
    iovec piece{const_cast<char*>(text.data() + out), text.size() - out};
    const ssize_t n = pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
    if (n > 0) {
      out += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || refuses_nowait(errno))) {
      refused = errno != EAGAIN;
      return out;
    } else {
      return text.size();
    }
  }
  return out;
}

void write_dropped(const OutputStreams& to, std::uint64_t dropped) {
  LineBatch<128, 1> note;
  std::array<char, 24> count{};  // 20 digits fit
  const std::size_t length =
      static_cast<std::size_t>(std::to_chars(count.data(), count.data() + count.size(), dropped).ptr - count.data());
  note.add(Stream::err, to.err_prefix, {"output stalled: ", {count.data(), length}, " lines dropped"}, "\n");
  note.write_runs(0, [&to](Stream /*stream*/, std::string_view text) { return write_all(to.err_fd, text); });
}

// The lines of text that one push holds, as a reader of the stream counts
// them: a handler puts several lines in one push, so a dropped push loses
// as many lines as it has line feeds, and one more for text after the last
// (or for a push with no text: a count of zero would leave the hold closed,
// as write_queued takes nothing while it has neither lines nor a count).
std::uint64_t text_lines(std::string_view prefix, std::initializer_list<std::string_view> pieces,
                         std::string_view end) {
  std::uint64_t feeds = 0;
  char last = '\0';
  const auto scan = [&feeds, &last](std::string_view text) {
    feeds += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty()) last = text.back();
  };
  scan(prefix);
  for (const std::string_view piece : pieces) scan(piece);
  scan(end);
  return last == '\n' ? feeds : feeds + 1;
}

// The futex call on the count: a wait whose value has changed returns
// EAGAIN, a wait cut by a signal EINTR, and a wake cannot fail on a private
// word of ours, so there is no failure to report.
void futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value) {
  static_assert(sizeof(word) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation, value, nullptr, nullptr, 0);
}

}  // namespace

bool OutputQueue::push(Stream stream, std::string_view prefix, std::initializer_list<std::string_view> pieces,
                       std::string_view end) {
  const MutexLock lock(mutex_);
  return add(stream, prefix, pieces, end);
}

bool OutputQueue::add(Stream stream, std::string_view prefix, std::initializer_list<std::string_view> pieces,
                      std::string_view end) {
  const bool error = stream == Stream::err;
  const std::size_t text_room = error ? text_size : text_size - error_text_room;
  const std::size_t line_room = error ? line_count : line_count - error_line_room;
  bool& closed = closed_[static_cast<std::size_t>(stream)];
  if (!closed && holds_[filling_].add_within(text_room, line_room, stream, prefix, pieces, end)) return true;
  closed = true;
  // Past a dropped error line the trace stops too: the gap stays in one
  // place.
  if (error) closed_.fill(true);
  dropped_ += text_lines(prefix, pieces, end);
  return false;
}

// Both sides use sequentially consistent order: either the writer sees the
// new count before it sleeps, or the waker sees it asleep and wakes it.
void OutputQueue::wake() {
  wake_ups_.fetch_add(1);
  if (writer_asleep_.load()) futex(wake_ups_, FUTEX_WAKE_PRIVATE, 1);
}

void OutputQueue::wait_for_lines(std::uint32_t seen) {
  writer_asleep_.store(true);
  // The kernel sleeps only while the count is still `seen`; a wake-up that
  // is early or spurious (a signal) is fine, as the writer only looks again.
  if (wake_ups_.load() == seen) futex(wake_ups_, FUTEX_WAIT_PRIVATE, seen);
  writer_asleep_.store(false);
}

OutputQueue::Take OutputQueue::take(Wait wait, std::uint64_t& dropped) {
  const MutexLock lock(mutex_);
  if (holds_[filling_].empty() && dropped_ == 0) return Take::nothing;
  // The count goes out right after the half it follows, which only a
  // writer that may wait can promise.
  if (wait == Wait::no && dropped_ > 0) return Take::for_writer;
  taken_ = filling_;
  filling_ = 1 - filling_;
  closed_ = {};
  dropped = std::exchange(dropped_, 0);
  writing_ = true;
  return Take::taken;
}

bool OutputQueue::write_taken(const OutputStreams& to, Wait wait) {
  Hold& hold = holds_[taken_];
  // A copy for the lambda, which the lock analysis cannot see inside.
  std::array<bool, 2> refuse_nowait = refuse_nowait_;
  sent_ = hold.write_runs(sent_, [&to, wait, &refuse_nowait](Stream stream, std::string_view text) {
    const int fd = stream == Stream::out ? to.out_fd : to.err_fd;
    if (wait == Wait::yes) return write_all(fd, text);
    bool& refused = refuse_nowait[static_cast<std::size_t>(stream)];
    return refused ? 0 : write_some(fd, text, refused);
  });
  refuse_nowait_ = refuse_nowait;
  left_over_ = sent_ < hold.bytes();
  if (left_over_) return false;
  hold.clear();
  sent_ = 0;
  return true;
}

void OutputQueue::round_done() {
  const MutexLock lock(mutex_);
  writing_ = false;
}

void OutputQueue::write_without_waiting(const OutputStreams& to) {
  // A write under way: its writer looks at the queue again after it.
  if (!write_mutex_.try_lock()) {
    wake();
    return;
  }
  std::uint64_t dropped = 0;
  // The rest of a half that a stream did not take at once is the writer's.
  const Take taken = left_over_ ? Take::for_writer : take(Wait::no, dropped);
  const bool out = taken == Take::taken && write_taken(to, Wait::no);
  if (out) round_done();
  write_mutex_.unlock();
  if (!out && taken != Take::nothing) wake();
}

void OutputQueue::write_queued(const OutputStreams& to) {
  const MutexLock writing(write_mutex_);
  // First what a printing thread began and a stream did not take at once.
  if (left_over_) write_taken(to, Wait::yes);
  std::uint64_t dropped = 0;
  if (take(Wait::yes, dropped) == Take::taken) {
    write_taken(to, Wait::yes);
    if (dropped > 0) write_dropped(to, dropped);
  }
  round_done();
}

bool OutputQueue::drained() {
  const MutexLock lock(mutex_);
  return holds_[filling_].empty() && dropped_ == 0 && !writing_;
}
