#include "node_rotation.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace {

// The local wildcard address of a family; empty for one that is neither.
std::string wildcard_of(int family) {
  if (family == AF_INET) return "0.0.0.0";
  if (family == AF_INET6) return "::";
  return "";
}

}  // namespace

NodeRotation::NodeRotation(std::vector<BrokerNode> nodes, bool by_name, NameLookups& lookups)
    : nodes_(std::move(nodes)), by_name_(by_name), lookups_(lookups) {
  // Every name at once: a name late in the list is ready when its turn
  // comes.
  for (const BrokerNode& node : nodes_)
    if (!numeric_address(node.host)) lookups_.request(node.host);
  move_to_ready_node(0);
}

bool NodeRotation::take_ways_of(std::size_t node) {
  const std::string& host = nodes_[node].host;
  std::vector<ResolvedAddress> addresses;
  if (const std::optional<ResolvedAddress> numeric = numeric_address(host)) {
    addresses.push_back(*numeric);
  } else {
    std::optional<LookupAnswer> answer = lookups_.take(host);
    if (!answer) return false;
    if (answer->addresses.empty()) {
      failures_.push_back(host + ": " + answer->problem);
      return false;
    }
    addresses = std::move(answer->addresses);
  }
  ways_.clear();
  way_ = 0;
  if (!by_name_) {
    for (const ResolvedAddress& address : addresses)
      ways_.push_back({address.text, "", address.text == host ? "" : " (" + address.text + ")"});
    return true;
  }
  for (const ResolvedAddress& address : addresses) {
    const std::string wildcard = wildcard_of(address.family);
    const bool family_seen =
        std::any_of(ways_.begin(), ways_.end(), [&](const Way& way) { return way.bind_to == wildcard; });
    if (!wildcard.empty() && !family_seen) ways_.push_back({host, wildcard, ""});
  }
  // Only a name of both families has two ways in: the trace says which.
  if (ways_.size() > 1)
    for (Way& way : ways_) way.label = way.bind_to == "::" ? " (IPv6)" : " (IPv4)";
  return !ways_.empty();
}

void NodeRotation::move_to_ready_node(std::size_t first) {
  ways_.clear();
  for (std::size_t step = 0; step < nodes_.size(); ++step) {
    const std::size_t node = (first + step) % nodes_.size();
    if (!take_ways_of(node)) continue;
    node_ = node;
    // The next node's lookup runs while this one is tried.
    const BrokerNode& next = nodes_[(node + 1) % nodes_.size()];
    if (!numeric_address(next.host)) lookups_.request(next.host);
    aim();
    return;
  }
  target_ = {};
}

void NodeRotation::aim() {
  const BrokerNode& node = nodes_[node_];
  const Way& way = ways_[way_];
  target_ = BrokerTarget{way.connect_to, node.port, way.bind_to, node_name(node.host, node.port) + way.label};
}

bool NodeRotation::advance() {
  const std::string before = target_.name;
  if (!ready()) {
    // The node whose lookup held the rotation comes first again.
    move_to_ready_node(node_);
  } else if (++way_ < ways_.size()) {
    aim();
  } else {
    move_to_ready_node(node_ + 1);
  }
  return ready() && !before.empty() && target_.name != before;
}

std::vector<std::string> NodeRotation::take_failures() { return std::exchange(failures_, {}); }
