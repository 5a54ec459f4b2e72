#include "output_queue.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace {

// Writes all of `text`. A stream that cannot be written (a closed pipe, a
// full disk) has nowhere to report that, so the rest is dropped, as stdio
// drops it. A descriptor that someone made non-blocking is waited on: this
// is the one thread that may wait.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd stream{fd, POLLOUT, 0};
      if (poll(&stream, 1, -1) < 0 && errno != EINTR) return;
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

void write_dropped(const OutputStreams& to, std::uint64_t dropped) {
  LineBatch<128, 1> note;
  std::array<char, 24> count{};  // 20 digits fit
  const std::size_t length =
      static_cast<std::size_t>(std::to_chars(count.data(), count.data() + count.size(), dropped).ptr - count.data());
  note.add(Stream::err, to.err_prefix, {"output stalled: ", {count.data(), length}, " lines dropped"}, "\n");
  note.for_each_run([&to](Stream /*stream*/, std::string_view text) { write_all(to.err_fd, text); });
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
  bool queued = false;
  {
    const MutexLock lock(mutex_);
    queued = add(stream, prefix, pieces, end);
  }
  wake();
  return queued;
}

bool OutputQueue::add(Stream stream, std::string_view prefix, std::initializer_list<std::string_view> pieces,
                      std::string_view end) {
  if (!closed_ && holds_[filling_].add(stream, prefix, pieces, end)) return true;
  closed_ = true;
  ++dropped_;
  return false;
}

// Both sides use sequentially consistent order: either the writer sees the
// new count before it sleeps, or the push sees it asleep and wakes it.
void OutputQueue::wake() {
  pushes_.fetch_add(1);
  if (writer_asleep_.load()) futex(pushes_, FUTEX_WAKE_PRIVATE, 1);
}

void OutputQueue::wait_for_lines(std::uint32_t seen) {
  writer_asleep_.store(true);
  // The kernel sleeps only while the count is still `seen`; a wake-up that
  // is early or spurious (a signal) is fine, as the writer only looks again.
  if (pushes_.load() == seen) futex(pushes_, FUTEX_WAIT_PRIVATE, seen);
  writer_asleep_.store(false);
}

void OutputQueue::write_queued(const OutputStreams& to) {
  const MutexLock writing(write_mutex_);
  std::uint64_t dropped = 0;
  std::size_t taken = 0;
  {
    const MutexLock lock(mutex_);
    if (holds_[filling_].empty() && dropped_ == 0) return;
    taken = filling_;
    filling_ = 1 - filling_;
    closed_ = false;
    dropped = std::exchange(dropped_, 0);
    writing_ = true;
  }
  holds_[taken].for_each_run(
      [&to](Stream stream, std::string_view text) { write_all(stream == Stream::out ? to.out_fd : to.err_fd, text); });
  holds_[taken].clear();
  if (dropped > 0) write_dropped(to, dropped);
  const MutexLock lock(mutex_);
  writing_ = false;
}

bool OutputQueue::drained() {
  const MutexLock lock(mutex_);
  return holds_[filling_].empty() && dropped_ == 0 && !writing_;
}
