// A broker that ignores the largest packet the car told it: whatever it
// sends, the daemon's memory stays bounded, and the link goes on.
#include "faults_support.h"

#include "testkit/hostile_broker.h"

#include <gmock/gmock.h>

#include <cstdio>

namespace faults {
namespace {

class HostileBrokerTest : public FaultTest {};

TEST_F(HostileBrokerTest, AnOversizedPublishIsRefusedBeforeTheDaemonHoldsIt) {
  // 200 MB, which the library would take in whole, and copy once more.
  constexpr std::uint32_t remaining_length = 200'000'000;
  HostileBroker hostile(remaining_length);
  start_daemon({{"DUNECRAWL_BROKER_PORT", std::to_string(hostile.port())}});
  ASSERT_TRUE(daemon->out().wait_for("Connected to broker", 10s)) << daemon->err().tail(5);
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
  ASSERT_TRUE(refused);
  EXPECT_EQ(daemon->err().lines()[*refused].text, "Broker sent a packet of " + std::to_string(remaining_length + 5) +
                                                      " bytes, larger than 65536: connection dropped");
  // And connects again, as after any lost connection.
  EXPECT_TRUE(hostile.wait_for_ended(2, 30s));
}

}  // namespace
}  // namespace faults
