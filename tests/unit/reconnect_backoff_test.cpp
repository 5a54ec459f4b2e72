// The wait before each reconnect of the broker link.
#include "broker_link.h"

#include <mosquitto.h>

#include <gtest/gtest.h>

#include <memory>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<std::int32_t> waits(ReconnectBackoff& backoff, int count) {
  std::vector<std::int32_t> seconds;
  for (int i = 0; i < count; ++i) seconds.push_back(backoff.next_wait());
  return seconds;
}

TEST(ReconnectBackoff, DoublesUpTo10SecondsAndStartsAgainAt1AfterAConnection) {
  ReconnectBackoff backoff;
  EXPECT_EQ(waits(backoff, 6), (std::vector<std::int32_t>{1, 2, 4, 8, 10, 10}));
  backoff.connected();
  EXPECT_EQ(waits(backoff, 3), (std::vector<std::int32_t>{1, 2, 4}));
  backoff.connected();
  backoff.connected();
  EXPECT_EQ(waits(backoff, 1), (std::vector<std::int32_t>{1}));
}

// The link's own back-off, as the network loop's callback sees it: a
// successful connection resets it, a refused one does not.
TEST(ReconnectBackoff, OnlyASuccessfulConnectionResetsTheLinksBackoff) {
  mosquitto_lib_init();
  const std::unique_ptr<mosquitto, void (*)(mosquitto*)> client(mosquitto_new(nullptr, true, nullptr),
                                                                mosquitto_destroy);
  ASSERT_NE(client, nullptr);
  BrokerLink link;
  link.broker.topic = "dunecrawl0005";
  waits(link.backoff, 3);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  on_connect(client.get(), &link, 5);
  const std::string refused = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused, "Connection failed with code 5\n");
  EXPECT_EQ(link.backoff.next_wait(), 8) << "a refusal keeps the back-off growing";

  testing::internal::CaptureStdout();
  on_connect(client.get(), &link, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connected to broker\n");
  EXPECT_EQ(link.backoff.next_wait(), 1);
  mosquitto_lib_cleanup();
}

}  // namespace
