// A link rig: the car, the operator and the broker each in a network
// namespace of their own, the car and the operator joined to the broker's
// namespace by a veth pair each, nothing in the host's namespace (daemons of
// other tests look the host's address up for every status document).
// Faults: a dropout (nftables drops everything between a side and the
// broker), loss (a share of the packets dropped at random), a new address
// for the car, and a DNS server that never answers.
//
// Every namespace, with its links, and every process in it is removed when
// the rig is destroyed. The names carry the owner's process ID, and a rig
// that starts first removes what the rigs of dead owners left (a crash, a
// kill -9), so nothing outlives a run for long.
//
// Needs root and the programs ip, nft and mosquitto (and vde_switch and
// wirefilter for a delay): link_rig_missing says what is missing, for a
// test's skip line.
//
// Thread safety: a LinkRig belongs to the thread that made it.
#pragma once

#include "testkit/process.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testkit {

// Empty when a link rig can run here; otherwise why not.
std::string link_rig_missing();

// "operator" is a keyword: the trailing underscore is the way around it.
enum class Side { car, operator_ };  // NOLINT(readability-identifier-naming)

class LinkRig {
 public:
  static constexpr int broker_port = 1883;

  // Removes dead owners' leftovers, then makes the namespaces and links.
  // `dir` holds the broker's configuration and log.
  explicit LinkRig(const std::filesystem::path& dir);
  ~LinkRig();
  LinkRig(const LinkRig&) = delete;
  LinkRig& operator=(const LinkRig&) = delete;

  const std::string& namespace_of(Side side) const { return side == Side::car ? car_ : operator_; }
  // `argv` run in the side's namespace ("ip netns exec NAME ..."), for
  // SpawnSpec.
  std::vector<std::string> in(Side side, std::vector<std::string> argv) const;
  // The same as the words of DUNECRAWL_RIG_PREFIX for the car.
  std::string car_prefix() const;

  // Moves the calling thread into the broker's namespace, with the threads
  // and processes it starts from then on: a test's own broker and clients
  // there, beside the rig's links. The rig moves the thread back before it
  // removes the namespace with every process in it.
  void enter_broker_namespace();

  // The broker's address as the side reaches it.
  std::string broker_address(Side side) const;
  std::string car_address() const { return car_address_; }

  // Starts mosquitto in the broker's namespace (anonymous clients), and
  // waits until it listens.
  void start_broker();
  void stop_broker();
  std::string broker_log() const;

  // Everything between the side and the broker dropped, both ways, until
  // heal; with `percent` < 100, that share of the packets, at random.
  void drop(Side side, int percent = 100);
  void heal(Side side);

  // The car's address removed and another one added, as a handover does;
  // the new address.
  std::string change_car_address();

  // The car's name lookups go to a DNS server that never answers; only for
  // processes started afterwards.
  void silence_car_dns();

  // Delays the side's link by `ms` ± `jitter_ms` each way (vde_switch and
  // wirefilter between the side's veth and the broker's address, as this
  // kernel has no netem); once per side, before the processes start.
  void delay(Side side, int ms, int jitter_ms);

 private:
  void make_namespaces();
  void remove();

  std::filesystem::path dir_;
  std::string broker_;
  std::string car_;
  std::string operator_;
  std::string car_address_;
  int next_car_host_ = 2;
  // The namespace the thread that entered the broker's came from.
  int home_namespace_ = -1;
  Process broker_process_;
  // The delay's switches and filters, with the pipes that keep each
  // filter's standard input open (it reads commands there).
  std::vector<std::unique_ptr<Process>> delay_processes_;
  std::vector<int> delay_inputs_;
};

}  // namespace testkit
