// The broker link's state in words, for the service manager's STATUS=
// ("systemctl status" shows it): where the link connects or is connected,
// from which local address, and why the last connection was lost.
//
// Threads: link_state_* run in the main thread (the broker link's
// network loop). The state is guarded by the module's own mutex, held
// only to copy it; the status line is sent after the lock is released.
#pragma once

#include <string>

void link_state_connecting(const std::string& node);
void link_state_connected(const std::string& node, const std::string& local_address);
void link_state_lost(const std::string& reason);
