#include "address.h"

#include "output.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>

void select_ipv4(const ifaddrs* list, IpText& out) {
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // The buffer holds the longest dotted address, so this cannot fail.
    inet_ntop(AF_INET, &address->sin_addr, out.data(), static_cast<socklen_t>(out.size()));
  }
}

namespace {

// True from a failed lookup until the next one that works.
bool lookup_failing = false;

int read_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    if (!lookup_failing) report_error("getifaddrs() error", errno);
    lookup_failing = true;
    return -1;
  }
  lookup_failing = false;
  select_ipv4(list, ip_address);
  freeifaddrs(list);
  return 0;
}

}  // namespace

int ipaddr() {
  if (read_address() < 0) return -1;
  trace({"ip:", ip_address.data()});
  return 0;
}

void ipaddr_refresh() { read_address(); }
