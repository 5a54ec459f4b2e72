// The kernel's word on the car's own addresses and routes: a netlink socket
// that hears every address and route added or removed, so that the broker
// link ends at once a connection whose local address is gone (a handover
// to another network) instead of waiting for TCP to give up on it, and
// tries again as soon as a new address or route comes.
//
// Threads: main thread only (the broker link's network loop). Owns its
// socket; shares no state.
#pragma once

#include <string>

struct AddressChanges {
  bool removed = false;  // an address or route went away
  bool added = false;    // an address or route came
};

class AddressWatch {
 public:
  // Opens the socket; one error line when it cannot, and then no change is
  // ever heard.
  AddressWatch();
  ~AddressWatch();
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  // -1 when there is no socket.
  int fd() const { return fd_; }
  // What the kernel said since the last call, without waiting. A kernel
  // that dropped notifications (its buffer overran) counts as both.
  AddressChanges take_changes();

  // Why the connected TCP socket `socket` can carry nothing more: its
  // local address is no longer the car's, or no route leads to its peer.
  // Empty while both hold, and when it cannot tell.
  std::string connection_stranded(int socket);

 private:
  int fd_ = -1;
  // No probe socket could be had, and that was said: once is enough.
  bool probe_refused_ = false;
};

// The local address of the socket `socket`, as text; "?" when it has none.
std::string local_address_of(int socket);
