// The status document's exact text.
#include "device_reset.h"
#include "status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct StatusCase {
  const char* name;
  std::int32_t code;  // gmessage_type
  const char* ip;
  const char* lat;
  const char* lon;
  std::string expected;
};

class StatusDocumentTest : public DeviceStateTest {};

TEST_F(StatusDocumentTest, CarriesAddressPositionAndTheDisconnectFlag) {
  const std::vector<StatusCase> cases = {
      {"at start", initial_message_type, "", "", "",
       R"({"body":{"ip":"","ID":"dunecrawl0005","N":"","E":""},"head":{"message_type":1}})"},
      {"after a fix", 3, "192.168.1.20", "5002.453527", "01958.831794",
       R"({"body":{"ip":"192.168.1.20","ID":"dunecrawl0005","N":"5002.453527","E":"01958.831794"},"head":{"message_type":1}})"},
      {"after code 0", 0, "192.168.1.20", "5002.453527", "01958.831794",
       R"({"body":{"ip":"192.168.1.20","ID":"dunecrawl0005","N":"5002.453527","E":"01958.831794"},"head":{"message_type":0}})"},
      {"after code 4", 4, "192.168.1.20", "", "",
       R"({"body":{"ip":"192.168.1.20","ID":"dunecrawl0005","N":"","E":""},"head":{"message_type":1}})"},
      {"after an unknown code", 7, "", "", "",
       R"({"body":{"ip":"","ID":"dunecrawl0005","N":"","E":""},"head":{"message_type":1}})"},
      {"after a negative code", -1, "", "", "",
       R"({"body":{"ip":"","ID":"dunecrawl0005","N":"","E":""},"head":{"message_type":1}})"},
      {"after code 2", 2, "10.0.0.7", "", "",
       R"({"body":{"ip":"10.0.0.7","ID":"dunecrawl0005","N":"","E":""},"head":{"message_type":1}})"},
  };
  for (const StatusCase& c : cases) {
    gmessage_type = c.code;
    copy_text(ip_address, c.ip);
    position_store(c.lat, c.lon);
    EXPECT_EQ(status_document("dunecrawl0005"), c.expected) << c.name;
  }
}

TEST_F(StatusDocumentTest, NamesTheConfiguredDevice) {
  EXPECT_EQ(status_document("dunecrawl0009"),
            R"({"body":{"ip":"","ID":"dunecrawl0009","N":"","E":""},"head":{"message_type":1}})");
}

}  // namespace
