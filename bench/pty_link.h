// Pseudo-terminals that stand in for the daemon's serial ports, and the
// reader that takes control frames off the control terminal.
//
// Thread safety: a PtyPair is written from one thread at a time. A
// FrameReader runs its own thread, which alone reads the master; its
// accessors are safe from any thread.
#pragma once

#include "clock.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

// A pseudo-terminal in raw mode. The bench keeps the slave open for its
// whole life: the daemon opens it by path, and a slave that nobody holds
// would hang the terminal up between the daemon's opens and closes.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  const std::string& slave_path() const { return slave_path_; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  // Writes all of `bytes` to the master (what the far end of the line sends).
  void write_master(std::span<const char> bytes) const;
  void write_slave(std::span<const std::uint8_t> bytes) const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

using FrameBytes = std::array<std::uint8_t, 5>;

// One frame as read on the master: its bytes and when its last byte came.
struct FrameRecord {
  FrameBytes bytes{};
  Nanos at = 0;
};

// Reads the master continuously (a terminal's buffer is small, and a full
// one would stall the daemon's writes) and cuts the stream into 5-byte
// frames AA .. .. .. FE. A frame whose end bytes are wrong is counted as
// torn, and the reader skips to the next AA.
class FrameReader {
 public:
  explicit FrameReader(int master);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The frames read since the last take, and the torn count since then.
  std::vector<FrameRecord> take();
  std::size_t torn() const { return torn_.load(); }
  // Frames read since the last take.
  std::size_t pending() const { return pending_.load(); }
  std::uint64_t bytes_read() const { return bytes_.load(); }

 private:
  void run();

  int master_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<FrameRecord> frames_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> torn_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};
