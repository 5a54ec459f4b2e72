#include "address_watch.h"

#include "output.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

namespace {

// Several notifications at once (an address change removes an address and
// its routes and adds others); a larger burst overruns and counts as a
// change of everything.
constexpr std::size_t notification_buffer = 16384;

void note(const nlmsghdr& message, AddressChanges& changes) {
  switch (message.nlmsg_type) {
    case RTM_DELADDR:
    case RTM_DELROUTE:
      changes.removed = true;
      break;
    case RTM_NEWADDR:
    case RTM_NEWROUTE:
      changes.added = true;
      break;
    default:
      break;
  }
}

std::string address_text(const sockaddr_storage& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* bytes = address.ss_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
  if (inet_ntop(address.ss_family, bytes, text.data(), static_cast<socklen_t>(text.size())) == nullptr) return "?";
  return text.data();
}

void clear_port(sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = 0;
  } else {
    reinterpret_cast<sockaddr_in&>(address).sin_port = 0;
  }
}

// A datagram socket asks the kernel without sending anything: binding it
// to the connection's local address fails once the address is gone, and
// connecting it fails when no route leads to the peer. Nullopt when no
// such socket could be had (errno says why).
std::optional<std::string> probe(const sockaddr_storage& local, socklen_t local_size, const sockaddr_storage* peer,
                                 socklen_t peer_size) {
  const int datagram = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (datagram < 0) return std::nullopt;
  std::string stranded;
  sockaddr_storage any_port = local;
  clear_port(any_port);
  if (bind(datagram, reinterpret_cast<const sockaddr*>(&any_port), local_size) != 0 && errno == EADDRNOTAVAIL) {
    stranded = "the local address " + address_text(local) + " is gone";
  } else if (peer != nullptr && connect(datagram, reinterpret_cast<const sockaddr*>(peer), peer_size) != 0 &&
             (errno == ENETUNREACH || errno == EHOSTUNREACH || errno == EINVAL)) {
    stranded = "no route from " + address_text(local) + " to " + address_text(*peer);
  }
  close(datagram);
  return stranded;
}

}  // namespace

AddressWatch::AddressWatch() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    report_error("address notifications", errno);
    return;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    report_error("address notifications", errno);
    close(fd);
    return;
  }
  fd_ = fd;
}

AddressWatch::~AddressWatch() {
  if (fd_ >= 0) close(fd_);
}

AddressChanges AddressWatch::take_changes() {
  AddressChanges changes;
  if (fd_ < 0) return changes;
  alignas(nlmsghdr) std::array<char, notification_buffer> buffer{};
  for (;;) {
    const ssize_t size = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (size < 0 && errno == ENOBUFS) {
      changes = {true, true};
      continue;
    }
    if (size <= 0) return changes;
    auto left = static_cast<int>(size);
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left))
      note(*message, changes);
  }
}

std::string AddressWatch::connection_stranded(int socket) {
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6))
    return "";
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
  // Not connected yet: only the local address can be checked.
  const bool connected = getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0;
  std::optional<std::string> stranded = probe(local, local_size, connected ? &peer : nullptr, peer_size);
  if (stranded) return *stranded;
  // The socket that cannot be had now may be had at the next change.
  if (!probe_refused_) report_error("probe socket for the broker link", errno);
  probe_refused_ = true;
  return "";
}

std::string local_address_of(int socket) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) != 0) return "?";
  return address_text(local);
}
