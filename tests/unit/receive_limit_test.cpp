// The receive limit's view of the broker's stream: packets' fixed headers
// followed through reads of any size, and the first packet over the
// largest refused at the byte that completes its length.
#include "receive_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A packet's fixed header, type byte and remaining length, then its body.
std::vector<std::uint8_t> packet(std::uint8_t type, std::uint32_t remaining_length, bool with_body = true) {
  std::vector<std::uint8_t> bytes{type};
  std::uint32_t left = remaining_length;
  do {
    auto byte = static_cast<std::uint8_t>(left & 0x7F);
    left >>= 7;
    if (left > 0) byte |= 0x80;
    bytes.push_back(byte);
  } while (left > 0);
  if (with_body) bytes.resize(bytes.size() + remaining_length, 0x61);
  return bytes;
}

struct StreamCase {
  const char* name;
  std::vector<std::vector<std::uint8_t>> packets;
  std::uint64_t refused_size;  // 0: every byte passes
};

// How many bytes pass before the check refuses, and at which size, when
// the stream is read in pieces of `piece` bytes (the library reads a
// header byte by byte, then the body in one).
void expect_stream(const StreamCase& c, std::size_t piece) {
  std::vector<std::uint8_t> stream;
  for (const auto& p : c.packets) stream.insert(stream.end(), p.begin(), p.end());
  PacketSizeCheck check(65536);
  std::size_t passed = 0;
  for (; passed < stream.size(); passed += piece) {
    if (!check.take(stream.data() + passed, std::min(piece, stream.size() - passed))) break;
  }
  EXPECT_EQ(check.refused_size(), c.refused_size) << c.name << ", read " << piece << " bytes at a time";
  EXPECT_EQ(passed >= stream.size(), c.refused_size == 0) << c.name << ", read " << piece << " bytes at a time";
  if (c.refused_size != 0) {
    EXPECT_FALSE(check.take(stream.data(), 1)) << c.name << ": refused for good";
  }
}

TEST(PacketSizeCheck, RefusesThePacketOverTheLargestAtTheEndOfItsLength) {
  const std::vector<StreamCase> cases = {
      {"a command and a PINGRESP", {packet(0x30, 120), packet(0xD0, 0)}, 0},
      {"exactly the largest", {packet(0x30, 65536 - 4)}, 0},
      {"one byte over the largest", {packet(0x30, 65536 - 3, false)}, 65537},
      {"small ones, then one of 200 MB", {packet(0x30, 120), packet(0x30, 200'000'000, false)}, 200'000'005},
      {"the longest length MQTT can say", {packet(0x30, 268'435'455, false)}, 268'435'460},
      {"a body of bytes like the header of a huge one",
       {packet(0x30, 5, false), std::vector<std::uint8_t>{0x30, 0xFF, 0xFF, 0xFF, 0x7F}},
       0},
  };
  for (const StreamCase& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100'000}}) expect_stream(c, piece);
  }
}

}  // namespace
