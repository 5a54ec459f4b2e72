// Address discovery: finds the device's IPv4 address into ip_address, at
// start and again for every status document, so that the document follows
// a mobile or Wi-Fi link that was given a new address.
//
// Threads: ipaddr in the main thread before the workers start;
// ipaddr_refresh in the main thread at start and then in the status
// heartbeat (worker 3) only. Both write ip_address and the failure state of
// the lookup, which only the status document reads (see device_state.h).
#pragma once

#include "device_state.h"

struct ifaddrs;

// Puts the address of the last IPv4 entry of `list` into `out`; leaves it
// untouched when the list has none.
void select_ipv4(const ifaddrs* list, IpText& out);

// Reads the host's interface list into ip_address and prints it; -1 when the
// list cannot be read.
int ipaddr();

// Reads the list again into ip_address, without a trace. When it cannot be
// read, ip_address keeps the last address, and only the first failure of a
// run is reported: a lookup that fails for an hour says so once, not every
// 3 seconds.
void ipaddr_refresh();
