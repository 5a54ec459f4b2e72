// The broker nodes of DUNECRAWL_BROKER_HOST: a comma-separated list of
// host[:port] entries (an IPv6 address in brackets when it has a port),
// parsed once at start, and each node's name as the trace shows it.
//
// Threads: main thread only, while the settings are read and when the
// broker link names a node. Shares no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct BrokerNode {
  std::string host;  // a name or an address, without brackets
  int port = 0;
  bool operator==(const BrokerNode&) const = default;
};

// Parses `list` into `out`; entries without a port take `default_port`.
// On a bad entry returns false and puts into `problem` what is wrong with
// it, quoting the entry, and leaves `out` untouched.
bool parse_broker_nodes(std::string_view list, int default_port, std::vector<BrokerNode>& out, std::string& problem);

// "host:port", with an IPv6 address in brackets.
std::string node_name(std::string_view host, int port);
