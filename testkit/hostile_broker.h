// A hostile broker stand-in: a small fake MQTT 5 broker on a free loopback
// port that takes a client's connection and then sends it a PUBLISH larger
// than any largest packet the client asked for, as a broker that ignores
// the Maximum Packet Size would. It says what the client made of it: how
// much of the packet it read before it closed the connection.
//
// Under TLS, `openssl s_server` takes each connection and hands the
// client's bytes to the stand-in through pipes.
//
// Thread safety: a HostileBroker belongs to the thread that made it; its
// own thread serves the connections, one at a time, and shares with the
// owner only counts under its mutex.
#pragma once

#include "testkit/clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace testkit {

// The certificate and key of a stand-in that speaks TLS.
struct HostileTls {
  std::filesystem::path certfile;
  std::filesystem::path keyfile;
};

class HostileBroker {
 public:
  // Every connection gets a CONNACK, then a PUBLISH whose header says
  // `remaining_length` bytes follow (at most 268435455, the most MQTT can
  // say), and then as many of them as the client reads. The first
  // connection's PUBLISH waits for release(); later ones go at once.
  explicit HostileBroker(std::uint32_t remaining_length, std::optional<HostileTls> tls = std::nullopt);
  ~HostileBroker();
  HostileBroker(const HostileBroker&) = delete;
  HostileBroker& operator=(const HostileBroker&) = delete;

  int port() const { return port_; }
  void release();

  // The PUBLISH's bytes after its header that the client read (or the
  // kernel took for it) before it closed, for each connection that ended.
  std::vector<std::uint64_t> delivered() const;
  // Waits until `count` connections have ended; false after `timeout`.
  bool wait_for_ended(std::size_t count, Clock::duration timeout) const;

 private:
  void serve();
  // One connection over TLS, through a run of openssl s_server.
  std::uint64_t serve_tls();
  // One connection: the client's bytes come on `in`, ours go to `out`.
  std::uint64_t serve_one(int in, int out);

  const std::uint32_t remaining_length_;
  const std::optional<HostileTls> tls_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> released_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  std::vector<std::uint64_t> delivered_;  // under mutex_
  std::thread thread_;
};

}  // namespace testkit
