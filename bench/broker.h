// The private broker: a mosquitto process on a free loopback port, with its
// configuration in the bench's temporary folder.
//
// Thread safety: owned and used by the bench's main thread.
#pragma once

#include "processes.h"

#include <filesystem>
#include <string>
#include <vector>

class Broker {
 public:
  // Starts the broker and returns once it accepts connections; throws when
  // it does not.
  // `extra` lines go at the end of its configuration.
  Broker(const std::filesystem::path& dir, const std::vector<std::string>& extra);
  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  void stop() { process_.stop(); }

 private:
  Child process_;
  int port_ = 0;
};
