#include "node_rotation.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>

namespace {

struct AddressListFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

struct Address {
  int family = AF_UNSPEC;
  std::string text;
};

// The addresses of `host`, in the resolver's order, each once (the
// resolver lists an address once per socket type unless told one).
// Empty when the name cannot be looked up: the library then tries, and
// reports why it failed.
std::vector<Address> addresses_of(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  const std::unique_ptr<addrinfo, AddressListFree> list(found);
  std::vector<Address> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    std::array<char, NI_MAXHOST> text{};
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    if (std::none_of(addresses.begin(), addresses.end(), [&](const Address& seen) { return seen.text == text.data(); }))
      addresses.push_back({entry->ai_family, text.data()});
  }
  return addresses;
}

// The local wildcard address of a family; empty for one that is neither.
std::string wildcard_of(int family) {
  if (family == AF_INET) return "0.0.0.0";
  if (family == AF_INET6) return "::";
  return "";
}

}  // namespace

NodeRotation::NodeRotation(std::vector<BrokerNode> nodes, bool by_name) : nodes_(std::move(nodes)), by_name_(by_name) {
  look_up_node();
  aim();
}

void NodeRotation::look_up_node() {
  const std::string& host = nodes_[node_].host;
  const std::vector<Address> addresses = addresses_of(host);
  ways_.clear();
  way_ = 0;
  if (!by_name_) {
    for (const Address& address : addresses)
      ways_.push_back({address.text, "", address.text == host ? "" : " (" + address.text + ")"});
  } else {
    for (const Address& address : addresses) {
      const std::string wildcard = wildcard_of(address.family);
      const bool family_seen =
          std::any_of(ways_.begin(), ways_.end(), [&](const Way& way) { return way.bind_to == wildcard; });
      if (!wildcard.empty() && !family_seen) ways_.push_back({host, wildcard, ""});
    }
    // Only a name of both families has two ways in: the trace says which.
    if (ways_.size() > 1)
      for (Way& way : ways_) way.label = way.bind_to == "::" ? " (IPv6)" : " (IPv4)";
  }
  if (ways_.empty()) ways_.push_back({host, "", ""});
}

void NodeRotation::aim() {
  const BrokerNode& node = nodes_[node_];
  const Way& way = ways_[way_];
  target_ = BrokerTarget{way.connect_to, node.port, way.bind_to, node_name(node.host, node.port) + way.label};
}

bool NodeRotation::advance() {
  const std::string before = target_.name;
  if (++way_ >= ways_.size()) {
    node_ = (node_ + 1) % nodes_.size();
    look_up_node();
  }
  aim();
  return target_.name != before;
}
