// The broker link's state in words, for the service manager's STATUS=
// ("systemctl status" shows it): where the link connects or is connected,
// from which local address, and why the last connection was lost.
//
// Threads: link_state_set_* run in the main thread (the broker link's
// network loop); link_state_text in any thread. The state is guarded by
// the module's own mutex, held only to copy it.
#pragma once

#include <string>

// The link's state as one line, e.g. "broker: connected to 10.1.0.1:1883
// from 10.1.1.2" or "broker: connecting to 10.1.0.1:1883; lost: Connection
// timed out".
std::string link_state_text();

void link_state_connecting(const std::string& node);
void link_state_connected(const std::string& node, const std::string& local_address);
void link_state_lost(const std::string& reason);
