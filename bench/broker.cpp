/*
 * Runs a private mosquitto for the bench. The constructor picks a free loopback port, writes a
 * configuration that names it, starts the process and then polls with TCP connects until one
 * succeeds. An attempt whose process exits, or takes no connection within 5 s, is stopped and
 * repeated with a new port, five attempts in all.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace {

// A port that was free a moment ago: the kernel's pick for port 0.
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // Binding to port 0 leaves the choice in the kernel, so getsockname() must read the address back
  // to learn it.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  // The socket has to be closed before the broker starts, or it would hold the very port the
  // broker needs.
  if (fd >= 0) close(fd);
  if (port == 0) throw std::runtime_error("no free loopback port");
  return port;
}

bool accepts_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

void write_config(const std::filesystem::path& file, int port, const std::vector<std::string>& extra) {
  std::ofstream out(file);
  out << "listener " << port << " 127.0.0.1\n"
      << "allow_anonymous true\n"
      << "persistence false\n"
      << "log_dest stderr\n"
      << "log_type error\nlog_type warning\nlog_type notice\n";
  // Started as root, the broker would switch to the user "mosquitto", who
  // may not read our temporary folder.
  if (geteuid() == 0) out << "user root\n";
  for (const std::string& line : extra) out << line << '\n';
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

Broker::Broker(const std::filesystem::path& dir, const std::vector<std::string>& extra) {
  // The port can be taken between our look and the broker's bind: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    const std::filesystem::path config = dir / "mosquitto.conf";
    // Opening the file truncates it, so a retry leaves no listener line with the previous port.
    write_config(config, port_, extra);
    process_.start({"mosquitto", "-c", config.string()}, inherited_environment("DUNECRAWL_"), dir / "broker.log",
                   dir / "broker.log");
    const Nanos deadline = now_ns() + 5 * ns_per_s;
    // A broker that exits early ends the wait at once instead of using up the 5 s.
    while (now_ns() < deadline && process_.running()) {
      if (accepts_connections(port_)) return;
      sleep_for(20 * ns_per_ms);
    }
    process_.stop();
  }
  throw std::runtime_error("the broker did not start; see broker.log in the temporary folder");
}
