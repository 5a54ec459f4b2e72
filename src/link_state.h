// The broker link's state in words, for the service manager's STATUS=
// ("systemctl status" shows it): where the link connects or is connected,
// from which local address, and why the last connection was lost.
//
// Threads: a member of the broker link, changed only by its network loop
// (main thread); no lock. Each change that alters the text sets the
// broker's part of the status line (service_notify.h).
#pragma once

#include <string>

class LinkState {
 public:
  void connecting(const std::string& node);
  void connected(const std::string& node, const std::string& local_address);
  void lost(const std::string& reason);

 private:
  // The new state, told to the service manager when its text changed.
  void change(std::string new_phase, const std::string* loss);

  std::string phase_ = "not connected";
  std::string last_loss_;
  std::string told_;  // the last text sent
};
