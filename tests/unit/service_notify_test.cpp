// Messages to the service manager, through a real datagram socket standing
// in for systemd's.
#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

namespace {

TEST(ServiceNotify, WithoutAManagerEveryMessageIsDropped) {
  ServiceManager manager;
  EXPECT_TRUE(manager.open(nullptr));
  EXPECT_TRUE(manager.open(""));
  manager.notify("READY=1");
}

TEST(ServiceNotify, RefusesWhatIsNoSocketPath) {
  ServiceManager manager;
  EXPECT_FALSE(manager.open("run/notify"));
  EXPECT_FALSE(manager.open(("/" + std::string(200, 'x')).c_str()));
}

TEST(ServiceNotify, SendsEachMessageAsOneDatagram) {
  std::string dir = ::testing::TempDir() + "notify.XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/socket";

  const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(manager, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(manager, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  ServiceManager daemon;
  ASSERT_TRUE(daemon.open(path.c_str()));
  daemon.notify("READY=1");
  daemon.notify("STATUS=control port missing");
  // The status line holds each source's part, in a fixed order, whichever
  // changed last.
  daemon.status(StatusPart::gps_port, "/dev/ttyS0: open");
  daemon.status(StatusPart::broker, "connected to 192.0.2.7:1883");
  daemon.status(StatusPart::gps_port, "/dev/ttyS0: missing: No such file or directory");

  std::array<char, 256> buffer{};
  for (const std::string expected :
       {"READY=1", "STATUS=control port missing", "STATUS=GPS port /dev/ttyS0: open",
        "STATUS=broker: connected to 192.0.2.7:1883; GPS port /dev/ttyS0: open",
        "STATUS=broker: connected to 192.0.2.7:1883; GPS port /dev/ttyS0: missing: No such file or directory"}) {
    const ssize_t n = recv(manager, buffer.data(), buffer.size(), 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(n)), expected);
  }
  close(manager);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
