/*
 * Creates the raw pseudo-terminals and turns the bytes read from a master into timestamped 5-byte
 * frames. The reader's thread appends each read to a buffer, cuts whole frames off its front and
 * keeps the rest, so a frame may arrive in pieces. A FrameReader does not own its descriptor: the
 * terminal must stay open until the reader is destroyed.
 */
#include "pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace {

// One write may take only part of the data, so this goes on until all of it is out.
void write_all(int fd, const void* data, std::size_t size, const char* what) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), what);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

constexpr std::uint8_t frame_start = 0xAA;
constexpr std::uint8_t frame_end = 0xFE;

}  // namespace

PtyPair::PtyPair() {
  std::array<char, 128> name{};
  termios raw{};
  // Raw mode keeps the terminal from echoing, translating or line-buffering binary frames.
  cfmakeraw(&raw);
  if (openpty(&master_, &slave_, name.data(), &raw, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "openpty");
  // Neither end goes to the children we start.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  slave_path_ = name.data();
}

PtyPair::~PtyPair() {
  close(master_);
  close(slave_);
}

void PtyPair::write_master(std::span<const char> bytes) const {
  write_all(master_, bytes.data(), bytes.size(), "write pty master");
}

void PtyPair::write_slave(std::span<const std::uint8_t> bytes) const {
  write_all(slave_, bytes.data(), bytes.size(), "write pty slave");
}

FrameReader::FrameReader(int master) : master_(master) {
  frames_.reserve(1 << 16);
  thread_ = std::thread([this] { run(); });
}

FrameReader::~FrameReader() {
  stop_ = true;
  thread_.join();
}

std::vector<FrameRecord> FrameReader::take() {
  std::vector<FrameRecord> out;
  out.reserve(1 << 16);
  std::lock_guard lock(mutex_);
  out.swap(frames_);
  pending_ = 0;
  // Cleared together with the list, so read torn() before calling take().
  torn_ = 0;
  return out;
}

void FrameReader::run() {
  std::array<std::uint8_t, 4096> buffer{};
  std::vector<std::uint8_t> partial;
  while (!stop_) {
    // The timeout only lets the thread notice the stop flag.
    pollfd master{master_, POLLIN, 0};
    if (poll(&master, 1, 100) <= 0) continue;
    const ssize_t n = read(master_, buffer.data(), buffer.size());
    // One read can hold several frames; they all get this time.
    const Nanos at = now_ns();
    if (n <= 0) {
      // EIO: no slave is open. Cannot happen while the bench holds one, but
      // a hot loop would if it did.
      if (n < 0 && errno != EINTR && errno != EAGAIN) sleep_for(10 * ns_per_ms);
      continue;
    }
    bytes_ += static_cast<std::uint64_t>(n);
    partial.insert(partial.end(), buffer.begin(), buffer.begin() + n);
    std::size_t i = 0;
    std::lock_guard lock(mutex_);
    while (partial.size() - i >= 5) {
      if (partial[i] != frame_start || partial[i + 4] != frame_end) {
        ++torn_;
        // Moves on one byte, not five, so that a frame starting inside a torn one is still found:
        // in AA 01 AA 01 04 10 FE the first two bytes are dropped and the other five are a frame.
        ++i;
        while (i < partial.size() && partial[i] != frame_start) ++i;
        continue;
      }
      FrameRecord record;
      std::copy(partial.begin() + static_cast<std::ptrdiff_t>(i), partial.begin() + static_cast<std::ptrdiff_t>(i + 5),
                record.bytes.begin());
      record.at = at;
      frames_.push_back(record);
      ++pending_;
      i += 5;
    }
    partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(i));
  }
}
