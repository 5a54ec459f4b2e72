/*
 * Stands a one-page FIFO in for a port and lets a test decide when it is read. The capture thread
 * does both the reading and the filling, so the two never overlap, and the driving thread steers
 * it through atomics: stalled_ asks for filling, full_ answers that a pass is done, stopping_ ends
 * the loop. Bytes go to the sink or, under the mutex, into a buffer that frames() splits afresh on
 * each call.
 */
#include "testkit/fifo_port.h"

#include "testkit/error.h"
#include "testkit/pty.h"
#include "testkit/wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace testkit {

namespace {

// The smallest pipe the kernel makes: one page.
constexpr int fifo_size = 4096;

}  // namespace

FifoPort::FifoPort(std::filesystem::path path, Pty::Sink sink) : path_(std::move(path)), sink_(std::move(sink)) {
  if (mkfifo(path_.c_str(), 0600) != 0) fail_errno("make FIFO " + path_.string());
  // Holding a write end too keeps reads from seeing end of file when the daemon closes; O_NONBLOCK
  // lets draining and filling end with EAGAIN.
  fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) fail_errno("open " + path_.string());
  if (fcntl(fd_, F_SETPIPE_SZ, fifo_size) < 0) {
    // close() may overwrite the errno that fail_errno() reports.
    const int error = errno;
    close(fd_);
    errno = error;
    fail_errno("shrink " + path_.string());
  }
  // Started in the body because the flags and the mutex are declared after capture_ and must exist
  // before the loop uses them.
  capture_ = std::thread([this] { capture_loop(); });
}

FifoPort::~FifoPort() {
  stopping_ = true;
  if (capture_.joinable()) capture_.join();
  close(fd_);
  unlink(path_.c_str());
}

void FifoPort::capture_loop() {
  while (!stopping_) {
    if (stalled_) {
      // Filled again should the daemon's own reader of the port have taken
      // a whole page.
      fill();
      full_ = true;
      std::this_thread::sleep_for(2ms);
      continue;
    }
    full_ = false;
    // The timeout only lets the thread notice a stall or its end.
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, 20) > 0) read_waiting();
  }
}

void FifoPort::read_waiting() {
  std::array<char, fifo_size> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (sink_) {
      sink_(std::string_view(buffer.data(), static_cast<std::size_t>(n)), Clock::now());
      continue;
    }
    const std::lock_guard lock(mutex_);
    bytes_.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

void FifoPort::fill() {
  static const std::string filler(fifo_size, stall_filler);
  // Whatever fits; EAGAIN once the page is full.
  for (std::size_t size = filler.size(); size > 0; size /= 2) {
    // A non-blocking write this small goes in whole or not at all, hence the halving: behind 100
    // unread bytes at the start of the page, 4096 fails, then 2048, 1024, 512, 256, 128, 16, 8 and
    // 4 fill the other 3996.
    while (::write(fd_, filler.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
}

void FifoPort::stall() {
  // Cleared before the request, or a full_ left from an earlier stall could end the wait at once.
  full_ = false;
  stalled_ = true;
  const auto deadline = Clock::now() + 10s;
  while (!full_) {
    if (Clock::now() >= deadline) fail("stall " + path_.string() + ": the capture never filled it");
    std::this_thread::sleep_for(1ms);
  }
}

std::string FifoPort::received() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::vector<std::string> FifoPort::frames() const {
  FrameSplitter splitter;
  std::vector<Token> tokens = splitter.feed(received(), 0);
  for (Token& token : splitter.flush()) tokens.push_back(std::move(token));
  std::vector<std::string> frames;
  for (const Token& token : tokens) {
    const bool filler = std::all_of(token.bytes.begin(), token.bytes.end(),
                                    [](std::uint8_t b) { return b == static_cast<std::uint8_t>(stall_filler); });
    if (token.kind == Token::Kind::frame) {
      frames.push_back(hex(token.bytes));
    } else if (!filler) {
      frames.push_back("garbage " + hex(token.bytes));
    }
  }
  return frames;
}

// Garbage entries count too, and a zero timeout returns false without looking.
bool FifoPort::wait_for_frames(std::size_t count, Clock::duration timeout) const {
  for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
    if (frames().size() >= count) return true;
  return false;
}

}  // namespace testkit
