// Address discovery: finds the device's IPv4 address into ip_address, at
// start and again for every status document, so that the document follows
// a mobile or Wi-Fi link that was given a new address.
//
// Threads: main builds the AddressDiscovery and hands it to the status
// heartbeat; it runs in the main thread before the workers start and in the
// status heartbeat (worker 3) only. It writes ip_address (see
// device_state.h), which only the status document reads, and keeps the
// failure state of its lookup as its own.
#pragma once

#include "device_state.h"

struct ifaddrs;

// Puts the address of the last IPv4 entry of `list` into `out`; leaves it
// untouched when the list has none.
void select_ipv4(const ifaddrs* list, IpText& out);

class AddressDiscovery {
 public:
  // Reads the host's interface list into ip_address and prints it; false
  // when the list cannot be read.
  bool discover();
  // Reads the list again into ip_address, without a trace. When it cannot
  // be read, ip_address keeps the last address, and only the first failure
  // of a run is reported: a lookup that fails for an hour says so once, not
  // every 3 seconds.
  void refresh();

 private:
  bool read();
  bool failing_ = false;  // from a failed lookup until the next one that works
};

// The system's entry over discover: -1 when the list cannot be read.
int ipaddr(AddressDiscovery& addresses);
