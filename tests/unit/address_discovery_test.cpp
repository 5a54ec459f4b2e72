// Choosing the device's IPv4 address from the interface list.
#include "address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Entry {
  const char* name;
  int family;  // AF_UNSPEC: the entry has no address
  const char* address;
};

// An interface list laid out the way getifaddrs returns one.
class InterfaceList {
 public:
  // Both vectors get their full size here and never grow, because the nodes hold pointers into
  // them: ifa_next into nodes_, ifa_addr into addresses_. A reallocation would leave those
  // pointers dangling. Value initialization also zeroes the fields that are not set below.
  explicit InterfaceList(const std::vector<Entry>& entries) : nodes_(entries.size()), addresses_(entries.size()) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ifaddrs& node = nodes_[i];
      // ifa_name is a plain char*, hence the cast. The name is borrowed, not copied, so it must
      // outlive the list; the cases use string literals.
      node.ifa_name = const_cast<char*>(entries[i].name);
      node.ifa_next = i + 1 < entries.size() ? &nodes_[i + 1] : nullptr;
      sockaddr_storage& storage = addresses_[i];
      storage.ss_family = static_cast<sa_family_t>(entries[i].family);
      if (entries[i].family == AF_INET) {
        inet_pton(AF_INET, entries[i].address, &reinterpret_cast<sockaddr_in&>(storage).sin_addr);
      } else if (entries[i].family == AF_INET6) {
        inet_pton(AF_INET6, entries[i].address, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr);
      }
      // Only AF_UNSPEC gives a null ifa_addr. An AF_PACKET entry keeps a non-null address with
      // just its family set, so the selection has to pass over it by family and not by a null
      // pointer.
      node.ifa_addr = entries[i].family == AF_UNSPEC ? nullptr : reinterpret_cast<sockaddr*>(&storage);
    }
  }
  // An empty list is a null head, as there is no first node to point to.
  const ifaddrs* head() const { return nodes_.empty() ? nullptr : nodes_.data(); }

 private:
  std::vector<ifaddrs> nodes_;
  std::vector<sockaddr_storage> addresses_;
};

struct SelectCase {
  const char* name;
  std::vector<Entry> entries;
  std::string expected;
};

TEST(AddressDiscovery, TheLastIPv4EntryWins) {
  const std::string untouched = "untouched";
  const std::vector<SelectCase> cases = {
      {"loopback and Ethernet", {{"lo", AF_INET, "127.0.0.1"}, {"eth0", AF_INET, "192.168.1.20"}}, "192.168.1.20"},
      {"two interfaces: the later",
       {{"lo", AF_INET, "127.0.0.1"}, {"eth0", AF_INET, "192.168.1.20"}, {"wlan0", AF_INET, "10.0.0.7"}},
       "10.0.0.7"},
      {"loopback alone", {{"lo", AF_INET, "127.0.0.1"}}, "127.0.0.1"},
      {"entries without an address and of other families are skipped",
       {{"eth0", AF_INET, "192.168.1.20"},
        {"tun0", AF_UNSPEC, nullptr},
        {"eth0", AF_INET6, "fe80::1"},
        {"eth0", AF_PACKET, nullptr}},
       "192.168.1.20"},
      {"the longest dotted address fits", {{"eth0", AF_INET, "255.255.255.255"}}, "255.255.255.255"},
      {"no IPv4 entry: untouched", {{"lo", AF_INET6, "::1"}, {"ppp0", AF_UNSPEC, nullptr}}, untouched},
      {"empty list: untouched", {}, untouched},
  };
  for (const SelectCase& c : cases) {
    const InterfaceList list(c.entries);
    IpText out{};
    // The buffer starts with a known text, so a list without an IPv4 entry shows that select_ipv4
    // leaves its output alone and does not clear it.
    copy_text(out, untouched);
    select_ipv4(list.head(), out);
    EXPECT_EQ(std::string(out.data()), c.expected) << c.name;
  }
}

}  // namespace
