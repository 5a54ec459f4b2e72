// The status document as a subscriber of the device topic receives it: its
// exact text at start, with a fix and with the disconnect flag, and its
// period.
#include "testkit/error.h"
#include "testkit/gtest/daemon_test.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <set>

namespace e2e {
using namespace testkit;
namespace {

std::set<std::string> host_ipv4_addresses() {
  std::set<std::string> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    std::array<char, INET_ADDRSTRLEN> text{};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text.data(), text.size());
    addresses.insert(text.data());
  }
  freeifaddrs(list);
  return addresses;
}

class StatusDocument : public DaemonTest {};

TEST_F(StatusDocument, IsPublishedAtStartThenEveryThreeSeconds) {
  mqtt();
  start_daemon();
  const std::string ip = daemon_ip();
  EXPECT_TRUE(host_ipv4_addresses().contains(ip)) << ip;
  const std::string expected = status_text(ip, "", "", 1);

  const auto any = [](const Message&) { return true; };
  ASSERT_TRUE(mqtt().wait_message(any, 20s, 3));
  const std::vector<Message> documents = mqtt().messages();
  for (const Message& document : documents) EXPECT_EQ(document.payload, expected);
  EXPECT_TRUE(daemon->out().find(expected)) << "the document is printed too";

  // The start-up sequence and the heartbeat both publish at once, then the
  // heartbeat every 3 seconds. The window leaves room for the delays of the
  // broker and of both clients on a loaded machine, while a period of 2.5 s
  // or 4 s falls outside it.
  EXPECT_LT(seconds_between(documents[0].time, documents[1].time), 1.0);
  for (std::size_t i = 2; i < 4; ++i) {
    const double period = seconds_between(documents[i - 1].time, documents[i].time);
    EXPECT_GT(period, 2.8) << "document " << i;
    EXPECT_LT(period, 3.4) << "document " << i;
  }

  // The documents are not retained: a subscriber that comes later gets
  // none at once, only the next one, as it is published.
  MqttClient late(broker.port(), broker_user, broker_password, device_id);
  ASSERT_TRUE(late.wait_subscribed(1, 10s));
  ASSERT_TRUE(late.wait_message(any, 10s));
  for (const Message& document : late.messages()) EXPECT_FALSE(document.retained) << document.payload;
}

TEST_F(StatusDocument, CarriesTheFixAndTheDisconnectFlag) {
  mqtt();
  start_daemon();
  const std::string ip = daemon_ip();
  ASSERT_TRUE(daemon->out().wait_for("serial_usart 2 start", 10s));
  gps.write(nmea("GNRMC,101530.00,A,5231.4071,N,01324.3968,E,0.02,,070624,,,A,V"));
  const std::optional<std::size_t> fixed = wait_status(status_text(ip, "5231.4071", "01324.3968", 1), 15s);
  ASSERT_TRUE(fixed);

  wait_until_commands_are_taken();
  const std::size_t before = mqtt().messages().size();
  publish(plain_command(0));
  const std::optional<std::size_t> flag_0 = wait_status(status_text(ip, "5231.4071", "01324.3968", 0), 10s, before);
  ASSERT_TRUE(flag_0);
  for (std::size_t i = 0; i < before; ++i)
    EXPECT_NE(mqtt().messages()[i].payload.find(R"("message_type":1)"), std::string::npos) << "before the command";

  publish(pwm_command(1, 2, 100));
  EXPECT_TRUE(wait_status(status_text(ip, "5231.4071", "01324.3968", 1), 10s, *flag_0 + 1));
}

// A network namespace of the test's own with one interface, whose address
// the test may change; removed when the test ends, failed or not.
class AddressNamespace {
 public:
  AddressNamespace() {
    run({"netns", "add", name_});
    try {
      // A veth pair with both ends inside: an interface of its own that
      // needs no module beyond what the links between namespaces use.
      run({"-n", name_, "link", "add", "d0", "type", "veth", "peer", "name", "d1"});
      run({"-n", name_, "link", "set", "d0", "up"});
    } catch (...) {
      run({"netns", "del", name_}, false);
      throw;
    }
  }
  ~AddressNamespace() { run({"netns", "del", name_}, false); }
  AddressNamespace(const AddressNamespace&) = delete;
  AddressNamespace& operator=(const AddressNamespace&) = delete;

  const std::string& name() const { return name_; }
  void set_address(const std::string& from, const std::string& to) {
    if (!from.empty()) run({"-n", name_, "addr", "del", from + "/24", "dev", "d0"});
    run({"-n", name_, "addr", "add", to + "/24", "dev", "d0"});
  }

 private:
  static void run(std::vector<std::string> words, bool must_work = true) {
    words.insert(words.begin(), find_program("ip"));
    CapturedProcess ip(SpawnSpec{.argv = words, .env = base_environment()});
    const std::optional<int> status = ip.wait_exit(10s);
    if (must_work && status != 0) fail("ip " + words[1] + " failed: " + ip.err().tail(3));
  }
  const std::string name_ = "dc-h6-status-" + std::to_string(getpid());
};

TEST_F(StatusDocument, FollowsAnAddressThatChanges) {
  if (getuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  AddressNamespace ns;
  ns.set_address("", "10.213.7.2");
  // The broker is out of reach there: the documents are still printed.
  daemon = std::make_unique<Daemon>(
      SpawnSpec{.argv = {find_program("ip"), "netns", "exec", ns.name(), built_daemon().string()},
                .env = environment_entries(daemon_env()),
                .cwd = dir.path()});
  const std::optional<std::size_t> first = daemon->out().wait_for(R"({"body":{"ip":"10.213.7.2")", 10s);
  ASSERT_TRUE(first) << daemon->out().tail(5);
  ns.set_address("10.213.7.2", "10.213.7.3");
  // The next heartbeat, 3 s on at most, carries the new one.
  EXPECT_TRUE(daemon->out().wait_for(R"({"body":{"ip":"10.213.7.3")", 4s, *first + 1)) << daemon->out().tail(5);
}

}  // namespace
}  // namespace e2e
