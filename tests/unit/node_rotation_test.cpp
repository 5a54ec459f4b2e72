// Which node and address each attempt of the broker link goes to.
#include "node_rotation.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Answers every name at once, with this machine's resolver.
class ImmediateLookups : public NameLookups {
 public:
  void request(const std::string& /*host*/) override {}
  std::optional<LookupAnswer> take(const std::string& host) override { return look_up_now(host); }
};

// Answers only the names the test has answered; the others stay pending.
class HeldLookups : public NameLookups {
 public:
  void request(const std::string& host) override { requested.push_back(host); }
  std::optional<LookupAnswer> take(const std::string& host) override {
    const auto found = answers.find(host);
    if (found == answers.end()) return std::nullopt;
    LookupAnswer answer = found->second;
    answers.erase(found);
    return answer;
  }
  std::map<std::string, LookupAnswer> answers;
  std::vector<std::string> requested;
};

ImmediateLookups immediate;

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
  NodeRotation rotation({{"127.0.0.2", 1883}, {"::1", 1884}, {"127.0.0.3", 1885}}, false, immediate);
  EXPECT_EQ(names(rotation, 4),
            (std::vector<std::string>{"127.0.0.2:1883", "[::1]:1884", "127.0.0.3:1885", "127.0.0.2:1883"}));
  EXPECT_EQ(rotation.current().connect_to, "127.0.0.2");
  EXPECT_EQ(rotation.current().port, 1883);
}

TEST(NodeRotation, ASingleAddressIsNoSwitch) {
  // One node behaves as a single host always did: no switch to report.
  NodeRotation rotation({{"127.0.0.2", 1883}}, false, immediate);
  EXPECT_FALSE(rotation.advance());
  EXPECT_FALSE(rotation.advance());
  NodeRotation two({{"127.0.0.2", 1883}, {"127.0.0.2", 1884}}, false, immediate);
  EXPECT_TRUE(two.advance());
  EXPECT_TRUE(two.advance());
}

TEST(NodeRotation, WithTlsTheLibraryGetsTheNodesName) {
  // The certificate is checked against the name the library is handed.
  NodeRotation rotation({{"localhost", 8883}, {"127.0.0.2", 8884}}, true, immediate);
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
  NodeRotation rotation({{"localhost", 1883}, {"127.0.0.2", 1884}}, false, immediate);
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

TEST(NodeRotation, ANodeWhoseLookupRunsIsPassedOverUntilItAnswers) {
  HeldLookups lookups;
  NodeRotation rotation({{"slow.example", 1883}, {"127.0.0.2", 1884}}, false, lookups);
  ASSERT_FALSE(lookups.requested.empty());
  EXPECT_EQ(lookups.requested.front(), "slow.example") << "asked for at once";
  EXPECT_EQ(rotation.current().name, "127.0.0.2:1884");
  EXPECT_FALSE(rotation.advance()) << "still the only node with an address";
  EXPECT_EQ(rotation.current().name, "127.0.0.2:1884");

  lookups.answers["slow.example"] = LookupAnswer{{{AF_INET, "192.0.2.7"}}, ""};
  EXPECT_TRUE(rotation.advance());
  EXPECT_EQ(rotation.current().name, "slow.example:1883 (192.0.2.7)");
  EXPECT_EQ(rotation.current().connect_to, "192.0.2.7");
}

TEST(NodeRotation, WithoutAnyAnswerThereIsNoTargetAndTheFirstNodeComesFirst) {
  HeldLookups lookups;
  NodeRotation rotation({{"first.example", 1883}, {"second.example", 1884}}, true, lookups);
  EXPECT_FALSE(rotation.ready());
  EXPECT_FALSE(rotation.advance());
  EXPECT_FALSE(rotation.ready());

  lookups.answers["first.example"] = LookupAnswer{{{AF_INET, "192.0.2.7"}}, ""};
  lookups.answers["second.example"] = LookupAnswer{{{AF_INET, "192.0.2.8"}}, ""};
  EXPECT_FALSE(rotation.advance()) << "the first target is no move";
  ASSERT_TRUE(rotation.ready());
  EXPECT_EQ(rotation.current().name, "first.example:1883");
  EXPECT_EQ(rotation.current().connect_to, "first.example");
}

TEST(NodeRotation, AFailedLookupIsPassedOverAndKeptForItsLine) {
  HeldLookups lookups;
  lookups.answers["gone.example"] = LookupAnswer{{}, "Name or service not known"};
  NodeRotation rotation({{"gone.example", 1883}, {"127.0.0.2", 1884}}, false, lookups);
  EXPECT_EQ(rotation.current().name, "127.0.0.2:1884");
  EXPECT_EQ(rotation.take_failures(), std::vector<std::string>{"gone.example: Name or service not known"});
  EXPECT_TRUE(rotation.take_failures().empty());
}

}  // namespace
