// The largest message the broker link takes: a larger one, which only a
// broker that ignores the client's Maximum Packet Size sends, is dropped
// before it is copied or parsed; one at the limit is handled as usual.
#include "broker_link.h"
#include "device_reset.h"

#include <mosquitto.h>

#include <gtest/gtest.h>

#include <string>

namespace {

class MessageLimit : public DeviceStateTest {
 protected:
  // The stderr of on_message for `payload`.
  static std::string deliver(std::string payload) {
    BrokerSettings broker;
    broker.nodes = {{"127.0.0.1", 1883}};
    broker.max_packet_size = 1024;
    DetachedIntake detached;
    BrokerLink link(broker, detached.intake, detached.watchdog, ServiceLiveness(), system_jitter());
    mosquitto_message message{};
    message.payload = payload.data();
    message.payloadlen = static_cast<int>(payload.size());
    testing::internal::CaptureStderr();
    on_message(nullptr, &link, &message);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(MessageLimit, ALargerMessageIsDroppedUnreadAndOneAtTheLimitIsParsed) {
  // The intake sees the message long after the start-up grace window.
  gStart = -1000;
  EXPECT_EQ(deliver(std::string(1025, 'x')), "Dropped a message of 1025 bytes: larger than 1024\n");
  EXPECT_EQ(deliver(std::string(1024, 'x')), "Error before: [" + std::string(40, 'x') + "]\n");
  EXPECT_EQ(gmessage_type, initial_message_type);
}

}  // namespace
