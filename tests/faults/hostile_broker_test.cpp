// A broker that ignores the largest packet the car told it: whatever it
// sends, the daemon's memory stays bounded, and the link goes on.
#include "faults_support.h"

#include "testkit/hostile_broker.h"

#include <gmock/gmock.h>

#include <cstdio>

namespace faults {
namespace {

// 200 MB, which the library would take in whole, and copy once more.
constexpr std::uint32_t remaining_length = 200'000'000;

class HostileBrokerTest : public FaultTest {
 protected:
  // Starts the daemon on `hostile` with `changes`, and checks that the
  // PUBLISH never reaches its memory and that it connects again.
  void expect_refused_before_it_is_held(HostileBroker& hostile,
                                        std::map<std::string, std::optional<std::string>> changes) {
    changes["DUNECRAWL_BROKER_PORT"] = std::to_string(hostile.port());
    start_daemon(changes);
    ASSERT_TRUE(daemon->out().wait_for("Connected to broker", 20s)) << daemon->err().tail(5);
    const long before = status_kib(daemon->pid(), "VmHWM");
    hostile.release();
    ASSERT_TRUE(hostile.wait_for_ended(1, 30s)) << "the daemon neither read the packet nor left";
    // Whatever the daemon does with what it read, it does at once.
    std::this_thread::sleep_for(500ms);
    const long after = status_kib(daemon->pid(), "VmHWM");
    const std::uint64_t delivered = hostile.delivered().front();
    std::printf("peak RSS %ld KiB before and %ld KiB after a PUBLISH of %u bytes, of which %llu were sent\n", before,
                after, remaining_length, static_cast<unsigned long long>(delivered));
    EXPECT_LT(after - before, 16 * 1024) << "the daemon took the packet into its memory";
    EXPECT_LT(delivered, remaining_length / 10);
    const std::optional<std::size_t> refused = daemon->err().wait_for("larger than", 5s);
    ASSERT_TRUE(refused) << daemon->err().tail(5);
    EXPECT_EQ(daemon->err().lines()[*refused].text, "Broker sent a packet of " + std::to_string(remaining_length + 5) +
                                                        " bytes, larger than 65536: connection dropped");
    // And connects again, as after any lost connection.
    EXPECT_TRUE(hostile.wait_for_ended(2, 30s));
  }
};

TEST_F(HostileBrokerTest, AnOversizedPublishIsRefusedBeforeTheDaemonHoldsIt) {
  HostileBroker hostile(remaining_length);
  expect_refused_before_it_is_held(hostile, {});
}

TEST_F(HostileBrokerTest, AnOversizedPublishOverTlsIsRefusedBeforeTheDaemonHoldsIt) {
  const TestPki pki(dir / "pki");
  HostileBroker hostile(remaining_length, HostileTls{pki.server_cert(), pki.server_key()});
  expect_refused_before_it_is_held(
      hostile, {{"DUNECRAWL_BROKER_HOST", "localhost"}, {"DUNECRAWL_BROKER_CAFILE", pki.ca().string()}});
}

}  // namespace
}  // namespace faults
