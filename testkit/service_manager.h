// The service manager's end of NOTIFY_SOCKET for a rig: a datagram socket
// that keeps each message with the time it came, the STATUS= messages
// apart from the others (READY=1, WATCHDOG=1), as systemd shows them apart.
//
// Thread safety: a ManagerSocket belongs to the thread that made it.
#pragma once

#include "testkit/clock.h"
#include "testkit/mqtt_client.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

class ManagerSocket {
 public:
  explicit ManagerSocket(const std::filesystem::path& path);
  ~ManagerSocket();
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The next message other than STATUS=, if one comes within `timeout`.
  std::optional<Message> next(Clock::duration timeout);
  // The STATUS= texts received so far (without "STATUS="), after reading
  // what has come.
  std::vector<Message> statuses();
  // Waits until a STATUS= text that contains `needle` comes; it, when it
  // does within `timeout`.
  std::optional<Message> wait_status(const std::string& needle, Clock::duration timeout);

 private:
  // Reads one datagram into the messages or the statuses; false when none
  // came within `timeout`.
  bool receive(Clock::duration timeout);

  std::filesystem::path path_;
  int fd_;
  std::vector<Message> others_;
  std::vector<Message> statuses_;
  std::size_t next_other_ = 0;
};

}  // namespace testkit
