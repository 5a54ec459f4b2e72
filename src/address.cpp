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

int ipaddr() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    report_error("getifaddrs() error", errno);
    return -1;
  }
  select_ipv4(list, ip_address);
  trace({"ip:", ip_address.data()});
  freeifaddrs(list);
  return 0;
}
