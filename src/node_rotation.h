// Which broker node, and which of its addresses, the next attempt of the
// broker link goes to: the nodes in their listed order, each name's
// addresses one after the other, then the first node again. A name is
// looked up again each time its turn comes, so the list follows DNS. The
// lookups run beside the link (name_lookup.h): a node whose lookup has not
// answered yet is passed over for the next one, and when none has answered
// there is no target until one does. A lookup that fails is passed over
// too, and kept for the link to report.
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
// to, which the other family's sockets cannot take. The library's own
// lookup comes only right after one of ours has answered for that name.
//
// Threads: main thread only (the broker link's start and network loop).
// Shares no state; the lookups it is handed share theirs (name_lookup.h).
#pragma once

#include "broker_nodes.h"
#include "name_lookup.h"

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
  // `nodes` must not be empty; `by_name`: hand the library names (TLS);
  // `lookups` outlives the rotation.
  NodeRotation(std::vector<BrokerNode> nodes, bool by_name, NameLookups& lookups);

  // False while no node's lookup has answered.
  bool ready() const { return !ways_.empty(); }
  const BrokerTarget& current() const { return target_; }
  // Moves to the node's next address, or to the next node whose addresses
  // are known; true when the target is another one than before (not when
  // there was none).
  bool advance();
  // The lookups that failed since the last call: "host: reason".
  std::vector<std::string> take_failures();

 private:
  // The next node, from `first` on, whose addresses are in.
  void move_to_ready_node(std::size_t first);
  bool take_ways_of(std::size_t node);
  void aim();

  std::vector<BrokerNode> nodes_;
  bool by_name_;
  NameLookups& lookups_;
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
  std::vector<std::string> failures_;
};
