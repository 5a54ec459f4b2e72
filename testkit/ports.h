// The rig's one choice of TCP ports, for every broker it starts.
#pragma once

namespace testkit {

// A loopback port that nothing listens on right now, chosen at random below
// the kernel's range for outgoing connections (32768 and up by default): a
// port from that range is also the local port of outgoing connections, such
// as the clients of a parallel test, which could take it while a broker is
// down for a restart. Random, so parallel rigs rarely pick the same one;
// within one process none of the last 512 comes again.
int free_port();

// True when something accepts a TCP connection on 127.0.0.1:`port`.
bool accepts_connections(int port);

}  // namespace testkit
