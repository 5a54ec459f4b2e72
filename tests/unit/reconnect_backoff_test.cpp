// The wait before each new attempt of the broker link, with the random draw
// steered: the bound of each wait, and who resets it.
#include "reconnect_backoff.h"
#include "broker_link.h"
#include "device_reset.h"

#include <mosquitto.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

// A draw that always takes the largest value it is allowed, and keeps the
// bounds it was asked for.
struct HighestDraw {
  std::shared_ptr<std::vector<std::int64_t>> asked = std::make_shared<std::vector<std::int64_t>>();
  JitterDraw draw() const {
    return [asked = asked](std::int64_t most) {
      asked->push_back(most);
      return most;
    };
  }
};

std::vector<std::int64_t> waits(ReconnectBackoff& backoff, int count) {
  std::vector<std::int64_t> ms;
  for (int i = 0; i < count; ++i) ms.push_back(backoff.next_wait().count());
  return ms;
}

TEST(ReconnectBackoff, BoundDoublesFromTheBaseToTheCapAndStartsAgainAfterAConnection) {
  const HighestDraw highest;
  ReconnectBackoff backoff({milliseconds(500), milliseconds(10000)}, highest.draw());
  EXPECT_EQ(waits(backoff, 7), (std::vector<std::int64_t>{500, 1000, 2000, 4000, 8000, 10000, 10000}));
  backoff.connected();
  EXPECT_EQ(waits(backoff, 2), (std::vector<std::int64_t>{500, 1000}));
  // After a broker's DISCONNECT only the next attempt comes sooner.
  backoff.connected();
  backoff.disconnected_by_broker();
  EXPECT_EQ(waits(backoff, 3), (std::vector<std::int64_t>{250, 500, 1000}));
}

TEST(ReconnectBackoff, WaitsAreTheDrawsWithinTheBound) {
  // A draw that goes out of its range is held to it; one inside is taken.
  std::vector<std::int64_t> answers{-5, 300, 999999};
  std::size_t next = 0;
  ReconnectBackoff backoff({milliseconds(400), milliseconds(1000)},
                           [&](std::int64_t /*most*/) { return answers[next++ % answers.size()]; });
  EXPECT_EQ(waits(backoff, 3), (std::vector<std::int64_t>{0, 300, 1000}));

  // The daemon's own draw: spread over the whole range, never out of it.
  const JitterDraw system = system_jitter();
  std::int64_t lowest = 1000;
  std::int64_t highest = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::int64_t value = system(1000);
    lowest = std::min(lowest, value);
    highest = std::max(highest, value);
  }
  EXPECT_GE(lowest, 0);
  EXPECT_LT(lowest, 50);
  EXPECT_LE(highest, 1000);
  EXPECT_GT(highest, 950);
}

// The link's own back-off, as the network loop's callback sees it: a
// successful connection resets it, a refused one does not.
TEST(ReconnectBackoff, OnlyASuccessfulConnectionResetsTheLinksBackoff) {
  mosquitto_lib_init();
  const std::unique_ptr<mosquitto, void (*)(mosquitto*)> client(mosquitto_new(nullptr, true, nullptr),
                                                                mosquitto_destroy);
  ASSERT_NE(client, nullptr);
  const HighestDraw highest;
  BrokerSettings broker;
  broker.nodes = {{"127.0.0.1", 1883}};
  broker.device_id = "dunecrawl0005";
  DetachedIntake detached;
  BrokerLink link(broker, detached.intake, detached.watchdog, ServiceLiveness(), highest.draw());
  waits(link.backoff, 3);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  on_connect(client.get(), &link, 5);
  const std::string refused = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      refused,
      "Connection failed with code 5\nthe broker refused the connection: Connection Refused: not authorised. (5): "
      "check DUNECRAWL_BROKER_USER and the broker password (under the service, /etc/dunecrawl/broker-password)\n");
  EXPECT_EQ(link.backoff.next_wait(), milliseconds(4000)) << "a refusal keeps the back-off growing";

  testing::internal::CaptureStdout();
  on_connect(client.get(), &link, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connected to broker\n");
  EXPECT_EQ(link.backoff.next_wait(), milliseconds(500));
  mosquitto_lib_cleanup();
}

}  // namespace
