#include "broker_nodes.h"

#include "whole_number.h"

#include <optional>

namespace {

constexpr int highest_port = 65535;

bool parse_port(std::string_view text, int& port) {
  const std::optional<int> number = parse_whole_number(text, 1, highest_port);
  if (number) port = *number;
  return number.has_value();
}

std::string quoted(std::string_view entry) {
  std::string text(1, '"');
  text.append(entry);
  text += '"';
  return text;
}

// Splits an entry into its host and, after the colon that ends it, its
// port text; false when a bracket is not closed or is followed by anything
// but a port.
bool split_entry(std::string_view entry, std::string_view& host, std::optional<std::string_view>& port) {
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (rest.empty()) return true;
    if (!rest.starts_with(':')) return false;
    port = rest.substr(1);
    return true;
  }
  host = entry;
  const std::size_t colon = entry.find(':');
  // More than one colon without brackets: an IPv6 address without a port,
  // as a single host has always been taken.
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) return true;
  host = entry.substr(0, colon);
  port = entry.substr(colon + 1);
  return true;
}

// One entry into `node`; the reason when it is not one.
bool parse_entry(std::string_view entry, int default_port, BrokerNode& node, std::string& problem) {
  std::string_view host;
  std::optional<std::string_view> port;
  if (!split_entry(entry, host, port)) {
    problem = "entry " + quoted(entry) + " is not host[:port], nor [IPv6 address][:port]";
    return false;
  }
  if (host.empty()) {
    problem = "entry " + quoted(entry) + " has no host";
    return false;
  }
  node.host = std::string(host);
  node.port = default_port;
  if (port && !parse_port(*port, node.port)) {
    problem = "entry " + quoted(entry) + " has a port that is not a number from 1 to 65535";
    return false;
  }
  return true;
}

}  // namespace

bool parse_broker_nodes(std::string_view list, int default_port, std::vector<BrokerNode>& out, std::string& problem) {
  std::vector<BrokerNode> nodes;
  for (std::size_t from = 0;;) {
    const std::size_t comma = list.find(',', from);
    const std::string_view entry = list.substr(from, comma == std::string_view::npos ? list.npos : comma - from);
    if (entry.empty()) {
      problem = "has an empty entry";
      return false;
    }
    BrokerNode node;
    if (!parse_entry(entry, default_port, node, problem)) return false;
    nodes.push_back(std::move(node));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  out = std::move(nodes);
  return true;
}

std::string node_name(std::string_view host, int port) {
  const bool ipv6 = host.find(':') != std::string_view::npos;
  std::string name;
  if (ipv6) name += '[';
  name.append(host);
  if (ipv6) name += ']';
  name += ':';
  name += std::to_string(port);
  return name;
}
