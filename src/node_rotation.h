// Which broker node, and which of its addresses, the next attempt of the
// broker link goes to: the nodes in their listed order, each name's
// addresses one after the other, then the first node again. A name is
// looked up again each time its turn comes, so the list follows DNS.
//
// With TLS the library is handed the node's name rather than an address:
// it checks the broker's certificate against the name it was given, so
// each node's certificate is checked against that node's own name. The
// library then looks the name up itself.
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
  std::string name;  // for the trace: the node, and the address when it differs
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
  std::vector<std::string> addresses_;
  std::size_t address_ = 0;
  BrokerTarget target_;
};
