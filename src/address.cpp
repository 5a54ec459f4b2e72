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

bool AddressDiscovery::read() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    if (!failing_) report_error("getifaddrs() error", errno);
    failing_ = true;
    return false;
  }
  failing_ = false;
  select_ipv4(list, ip_address);
  freeifaddrs(list);
  return true;
}

bool AddressDiscovery::discover() {
  if (!read()) return false;
  trace({"ip:", ip_address.data()});
  return true;
}

void AddressDiscovery::refresh() { read(); }

int ipaddr(AddressDiscovery& addresses) { return addresses.discover() ? 0 : -1; }
