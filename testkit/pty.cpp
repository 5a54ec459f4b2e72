#include "testkit/pty.h"

#include "testkit/error.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace testkit {

namespace {

void set_raw_9600(int fd, const std::string& path) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) fail_errno("tcgetattr " + path);
  cfmakeraw(&tio);
  cfsetspeed(&tio, B9600);
  tio.c_cflag |= CLOCAL | CREAD;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) fail_errno("set raw mode on " + path);
}

// Writes all of `bytes` to `fd`, waiting up to a minute for room.
void write_all(int fd, std::string_view bytes, const std::string& what) {
  const auto deadline = Clock::now() + 60s;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) fail_errno(what);
    if (Clock::now() >= deadline) fail(what + ": the reader took nothing for a minute");
    // The far end's input queue is full until its next read.
    pollfd room{fd, POLLOUT, 0};
    poll(&room, 1, 100);
  }
}

// The target of a symbolic link; empty when `path` is none.
std::string link_target(const std::string& path) {
  std::array<char, 4096> buffer{};
  const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail_errno("open /dev/ptmx");
  std::array<char, 128> name{};
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name.data(), name.size()) != 0) {
    const int error = errno;
    ::close(master_);
    errno = error;
    fail_errno("unlock /dev/ptmx");
  }
  path_ = name.data();
  const int flags = fcntl(master_, F_GETFL);
  slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  try {
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail_errno("make non-blocking " + path_);
    if (slave_ < 0) fail_errno("open " + path_);
    set_raw_9600(slave_, path_);
  } catch (...) {
    hang_up();
    throw;
  }
}

Pty::~Pty() { hang_up(); }

void Pty::write(std::string_view bytes) { write_all(master_, bytes, "write to " + path_ + "'s master"); }

void Pty::write_to_slave(std::string_view bytes) { write_all(slave_, bytes, "write to " + path_); }

void Pty::start_capture(Sink sink) {
  if (capture_.joinable()) return;
  sink_ = std::move(sink);
  capture_ = std::thread([this] { capture_loop(); });
}

void Pty::capture_loop() {
  while (!stopping_) {
    if (stalled_) {
      // Filled again often enough that a flush by the daemon leaves room
      // for a few milliseconds at most.
      fill_toward_master();
      std::this_thread::sleep_for(2ms);
      continue;
    }
    // The timeout only lets the thread notice that it should stop.
    pollfd waiting{master_, POLLIN, 0};
    if (poll(&waiting, 1, 50) <= 0) continue;
    if (!drain()) {
      // EIO: no slave is open (cannot happen while we hold one); a hot
      // loop would follow if we did not pause.
      std::this_thread::sleep_for(10ms);
    }
  }
  drain();
}

bool Pty::drain() {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(master_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    const auto now = Clock::now();
    const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
    if (sink_) {
      sink_(bytes, now);
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      bytes_.append(bytes);
      times_.insert(times_.end(), bytes.size(), now);
    }
    changed_.notify_all();
  }
}

void Pty::fill_toward_master() {
  // Our slave descriptor is non-blocking only while we fill, so that
  // write_to_slave keeps its blocking writes; the daemon's descriptor is
  // its own. Should the mode not change, the stall is a plain pause of the
  // reader.
  const int flags = fcntl(slave_, F_GETFL);
  if (flags < 0 || fcntl(slave_, F_SETFL, flags | O_NONBLOCK) != 0) return;
  static const std::string filler(4096, stall_filler);
  // A short write or EAGAIN: the buffer is full.
  while (::write(slave_, filler.data(), filler.size()) == static_cast<ssize_t>(filler.size())) {
  }
  fcntl(slave_, F_SETFL, flags);
}

void Pty::stall() {
  if (!capture_.joinable()) fail("stall " + path_ + ": its capture does not run");
  stalled_ = true;
}

void Pty::resume() { stalled_ = false; }

std::string Pty::received() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::vector<Clock::time_point> Pty::received_times() const {
  std::lock_guard lock(mutex_);
  return times_;
}

bool Pty::wait_for_bytes(std::size_t count, Clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return bytes_.size() >= count; });
}

void Pty::hang_up() {
  stopping_ = true;
  if (capture_.joinable()) capture_.join();
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  slave_ = master_ = -1;
}

void make_link(const std::string& link, const std::string& target) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    fail(link + " exists and is not a symbolic link; not replacing it");
  // Made under a temporary name and renamed over the old link, so the path
  // never points nowhere while a daemon may be opening it.
  const std::string fresh = link + ".new." + std::to_string(getpid());
  unlink(fresh.c_str());
  if (symlink(target.c_str(), fresh.c_str()) != 0) fail_errno("make link " + fresh);
  if (rename(fresh.c_str(), link.c_str()) != 0) {
    const int error = errno;
    unlink(fresh.c_str());
    errno = error;
    fail_errno("make link " + link);
  }
}

bool remove_link(const std::string& link, const std::string& target) {
  if (link_target(link) != target) return true;
  return unlink(link.c_str()) == 0;
}

}  // namespace testkit
