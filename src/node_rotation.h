// Which broker node, and which of its addresses, the next attempt of the
// broker link goes to: the nodes in their listed order, each name's
// addresses one after the other, then the first node again. A name is
// looked up again each time its turn comes, so the list follows DNS.
//
// With TLS the library is handed the node's name rather than an address:
// it checks the broker's certificate against the name it was given (and
// names it to the broker, for brokers that serve several), so each node's
// certificate is checked against that node's own name. The library then
// looks the name up itself, and a non-blocking attempt takes only the
// first address it finds: a name with an IPv6 address that does not
// answer before an IPv4 one that does would never connect. So such a name
// is tried once per address family, in the resolver's order, each attempt
// held to its family by a local wildcard address for the library to bind
// to, which the other family's sockets cannot take.
//
// Threads: main thread only (the broker link's start and network loop).
// Shares no state.
#pragma once

#include "broker_nodes.h"

#include <cstddef>
#include <string>
#include <vector>

// Where one attempt goes.
struct BrokerTarget {
  std::string connect_to;  // what the library is handed
  int port = 0;
  std::string bind_to;  // the local address the library binds to; empty: none
  std::string name;     // for the trace: the node, and the address when it differs
};

class NodeRotation {
 public:
  // `nodes` must not be empty; `by_name`: hand the library names (TLS).
  NodeRotation(std::vector<BrokerNode> nodes, bool by_name);

  const BrokerTarget& current() const { return target_; }
  // Moves to the node's next address, or to the next node; true when the
  // target is another one than before.
  bool advance();

 private:
  void look_up_node();
  void aim();

  std::vector<BrokerNode> nodes_;
  bool by_name_;
  std::size_t node_ = 0;
  // The node's ways in: an address each, or (by name) a family each.
  struct Way {
    std::string connect_to;
    std::string bind_to;
    std::string label;  // told after the node's name; empty: the name says it
  };
  std::vector<Way> ways_;
  std::size_t way_ = 0;
  BrokerTarget target_;
};
