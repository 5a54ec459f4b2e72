// The broker link's settings, as settings_load fills them and the broker
// link (broker_link.h) takes them.
//
// Threads: a value; filled in the main thread at start, read-only after.
#pragma once

#include "broker_nodes.h"
#include "reconnect_backoff.h"

#include <optional>
#include <string>
#include <vector>

namespace defaults {
inline constexpr int broker_port = 1883;
inline constexpr int keep_alive_seconds = 60;
inline constexpr int connect_timeout_seconds = 10;
// The reconnect back-off: the first wait is drawn from up to the base, and
// the bound doubles with every failed attempt up to the cap.
inline constexpr int backoff_base_ms = 500;
inline constexpr int backoff_cap_ms = 10000;
// Commands are under 200 bytes; the status document is smaller still.
inline constexpr int max_packet_size = 65536;
inline constexpr const char* device_id = "dunecrawl0005";
}  // namespace defaults

struct BrokerSettings {
  // DUNECRAWL_BROKER_HOST, required (no default is compiled in): the nodes
  // in their listed order, each with its own port or DUNECRAWL_BROKER_PORT.
  // Never empty once loaded.
  std::vector<BrokerNode> nodes;
  int port = defaults::broker_port;
  BackoffSettings backoff{std::chrono::milliseconds(defaults::backoff_base_ms),
                          std::chrono::milliseconds(defaults::backoff_cap_ms)};
  int keep_alive_seconds = defaults::keep_alive_seconds;
  // A connection the broker has not answered (CONNACK) by then is dropped.
  int connect_timeout_seconds = defaults::connect_timeout_seconds;
  // The largest packet the broker may send us, told in CONNECT; a larger
  // message that still comes is dropped unread.
  int max_packet_size = defaults::max_packet_size;
  std::optional<std::string> user;
  std::optional<std::string> password;  // never printed; only with a user
  std::string cafile;                   // set: TLS with certificate and host-name checks
  std::string certfile;                 // client certificate, with keyfile
  std::string keyfile;
  // Subscribed to and published on, and the "ID" of the status document.
  std::string device_id = defaults::device_id;
};
