// Which node and address each attempt of the broker link goes to.
#include "node_rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The names of the targets from the current one on, `count` of them.
std::vector<std::string> names(NodeRotation& rotation, int count) {
  std::vector<std::string> seen{rotation.current().name};
  for (int i = 1; i < count; ++i) {
    rotation.advance();
    seen.push_back(rotation.current().name);
  }
  return seen;
}

TEST(NodeRotation, GoesThroughTheNodesInOrderAndStartsAgain) {
  NodeRotation rotation({{"127.0.0.2", 1883}, {"::1", 1884}, {"127.0.0.3", 1885}}, false);
  EXPECT_EQ(names(rotation, 4),
            (std::vector<std::string>{"127.0.0.2:1883", "[::1]:1884", "127.0.0.3:1885", "127.0.0.2:1883"}));
  EXPECT_EQ(rotation.current().connect_to, "127.0.0.2");
  EXPECT_EQ(rotation.current().port, 1883);
}

TEST(NodeRotation, ASingleAddressIsNoSwitch) {
  // One node behaves as a single host always did: no switch to report.
  NodeRotation rotation({{"127.0.0.2", 1883}}, false);
  EXPECT_FALSE(rotation.advance());
  EXPECT_FALSE(rotation.advance());
  NodeRotation two({{"127.0.0.2", 1883}, {"127.0.0.2", 1884}}, false);
  EXPECT_TRUE(two.advance());
  EXPECT_TRUE(two.advance());
}

TEST(NodeRotation, WithTlsTheLibraryGetsTheNodesName) {
  // The certificate is checked against the name the library is handed.
  NodeRotation rotation({{"localhost", 8883}, {"127.0.0.2", 8884}}, true);
  // Once per address family of the name, which the machine's hosts file
  // decides (one or both), and each time the name itself.
  for (int turn = 0; turn < 3 && rotation.current().port == 8883; ++turn) {
    EXPECT_EQ(rotation.current().connect_to, "localhost");
    EXPECT_TRUE(rotation.current().name.starts_with("localhost:8883")) << rotation.current().name;
    rotation.advance();
  }
  EXPECT_EQ(rotation.current().connect_to, "127.0.0.2");
}

TEST(NodeRotation, ANameIsTriedAddressByAddress) {
  // "localhost" has at least one address; each comes in turn, named with
  // the node, before the next node.
  NodeRotation rotation({{"localhost", 1883}, {"127.0.0.2", 1884}}, false);
  // A hosts file lists a handful at most: a rotation that stays on the
  // first node fails here instead of collecting for ever.
  constexpr std::size_t most_addresses = 16;
  std::vector<std::string> addresses;
  while (rotation.current().port == 1883 && addresses.size() < most_addresses) {
    EXPECT_TRUE(rotation.current().name.starts_with("localhost:1883 (")) << rotation.current().name;
    addresses.push_back(rotation.current().connect_to);
    rotation.advance();
  }
  ASSERT_LT(addresses.size(), most_addresses) << "the rotation does not leave the first node";
  ASSERT_FALSE(addresses.empty());
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  EXPECT_EQ(rotation.current().name, "127.0.0.2:1884");
}

}  // namespace
