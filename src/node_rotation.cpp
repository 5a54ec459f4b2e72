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

// The addresses of `host` as text, in the resolver's order, each once (the
// resolver lists an address once per socket type unless told one).
// Empty when the name cannot be looked up: the library then tries, and
// reports why it failed.
std::vector<std::string> addresses_of(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  const std::unique_ptr<addrinfo, AddressListFree> list(found);
  std::vector<std::string> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    std::array<char, NI_MAXHOST> text{};
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    if (std::find(addresses.begin(), addresses.end(), text.data()) == addresses.end())
      addresses.emplace_back(text.data());
  }
  return addresses;
}

}  // namespace

NodeRotation::NodeRotation(std::vector<BrokerNode> nodes, bool by_name) : nodes_(std::move(nodes)), by_name_(by_name) {
  look_up_node();
  aim();
}

void NodeRotation::look_up_node() {
  const std::string& host = nodes_[node_].host;
  addresses_ = by_name_ ? std::vector<std::string>{} : addresses_of(host);
  if (addresses_.empty()) addresses_.push_back(host);
  address_ = 0;
}

void NodeRotation::aim() {
  const BrokerNode& node = nodes_[node_];
  const std::string& address = addresses_[address_];
  std::string name = node_name(node.host, node.port);
  if (address != node.host) name += " (" + address + ")";
  target_ = BrokerTarget{address, node.port, std::move(name)};
}

bool NodeRotation::advance() {
  const std::string before = target_.name;
  if (++address_ >= addresses_.size()) {
    node_ = (node_ + 1) % nodes_.size();
    look_up_node();
  }
  aim();
  return target_.name != before;
}
