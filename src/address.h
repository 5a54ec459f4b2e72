// Address discovery: finds the device's IPv4 address once, at start, into
// ip_address.
//
// Threads: main thread only, before the workers start, which then read
// ip_address without a lock (see device_state.h).
#pragma once

#include "device_state.h"

struct ifaddrs;

// Puts the address of the last IPv4 entry of `list` into `out`; leaves it
// untouched when the list has none.
void select_ipv4(const ifaddrs* list, IpText& out);

// Reads the host's interface list into ip_address and prints it; -1 when the
// list cannot be read.
int ipaddr();
