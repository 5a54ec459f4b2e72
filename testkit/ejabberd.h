// A private ejabberd cluster for a rig: Debian's ejabberd, whose mod_mqtt is
// an MQTT 5 broker, as two (or more) nodes on free loopback ports, joined
// into one cluster, with the rig's accounts registered. A second broker
// beside mosquitto, for what only a cluster shows: a car and its operator
// on different nodes, and a node that goes away under its cars.
//
// Every node runs the Erlang VM directly, not through ejabberdctl, so that
// the rig holds the VM's own process ID and stops it by that ID; the
// cluster brings its own epmd on a private port (ERL_EPMD_PORT), which it
// also stops by its ID, so that parallel rigs never share one and none
// outlives its rig. Starting a node takes a few seconds: share one cluster
// among the tests of a fixture where they allow it.
//
// Thread safety: a cluster belongs to the thread that made it.
#pragma once

#include "testkit/broker.h"
#include "testkit/process.h"

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testkit {

class EjabberdCluster {
 public:
  // Chooses the ports; start() starts the nodes.
  EjabberdCluster(const std::filesystem::path& dir, std::vector<Account> accounts, std::size_t node_count = 2);
  // Stops every node, then epmd.
  ~EjabberdCluster();
  EjabberdCluster(const EjabberdCluster&) = delete;
  EjabberdCluster& operator=(const EjabberdCluster&) = delete;

  // Starts epmd and every node, waits until each takes MQTT connections,
  // joins them into one cluster and registers the accounts.
  void start();
  // Ends node `node` with `signal` and reaps it: its clients lose their
  // connection, the other nodes go on.
  void stop_node(std::size_t node, int signal = SIGTERM);
  // Starts a stopped node again on its port; it finds the cluster again
  // from its own database.
  void start_node(std::size_t node);
  bool running(std::size_t node);
  pid_t pid(std::size_t node) const;

  std::size_t size() const { return nodes_.size(); }
  int port(std::size_t node) const;
  // "127.0.0.1:PORT,..." for every node: a DUNECRAWL_BROKER_HOST.
  std::string host_list() const;

  std::string log(std::size_t node) const;
  // The last `bytes` of every node's log, for a failure report.
  std::string log_tail(std::size_t bytes = 4000) const;
  // The clients that node `node` took a connection from so far.
  std::size_t connections_accepted(std::size_t node) const;

 private:
  struct Node;
  void write_config(const Node& node) const;
  void launch(Node& node);
  void wait_until_listening(Node& node);
  void wait_until_booted(const Node& node);
  // Calls Module:Function(Arguments) on node `node`, given as Erlang terms;
  // what it returned, as Erlang prints it.
  std::string call(const Node& node, const std::string& module, const std::string& function,
                   const std::string& arguments);
  std::string call_once(const Node& node, const std::string& module, const std::string& function,
                        const std::string& arguments);

  std::filesystem::path dir_;
  std::vector<Account> accounts_;
  std::string cookie_;
  std::filesystem::path erlang_libraries_;
  int epmd_port_ = 0;
  Process epmd_;
  std::vector<std::unique_ptr<Node>> nodes_;
  int calls_ = 0;
};

}  // namespace testkit
