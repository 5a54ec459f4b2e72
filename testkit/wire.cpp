/*
 * Renders bytes as hexadecimal text and builds expected frames, JSON documents and NMEA sentences
 * with stateless functions; only FrameSplitter keeps state between calls. Each byte it is fed
 * enters pending_ and leaves either inside a five-byte frame or through to_garbage into garbage_.
 * A garbage run closes before the next frame is emitted, so tokens come out in stream order. After
 * the last feed, flush is needed to get what both members still hold.
 */
#include "testkit/wire.h"

namespace testkit {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view digits = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

std::string hex(std::string_view bytes) {
  // Viewed as unsigned, so that a byte such as 0xFE gives the digit indexes 15 and 14, not a
  // negative one.
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::string> frames_of(std::string_view bytes) {
  std::vector<std::string> frames;
  // substr stops at the end of the data: seven bytes give a piece of five and a piece of two.
  for (std::size_t at = 0; at < bytes.size(); at += frame_size) frames.push_back(hex(bytes.substr(at, frame_size)));
  return frames;
}

bool whole_frames(std::string_view bytes) {
  // Keeps the read of each piece's last byte in bounds. Empty input passes and counts as whole
  // frames.
  if (bytes.size() % frame_size != 0) return false;
  for (std::size_t at = 0; at < bytes.size(); at += frame_size) {
    if (static_cast<std::uint8_t>(bytes[at]) != frame_start ||
        static_cast<std::uint8_t>(bytes[at + frame_size - 1]) != frame_end)
      return false;
  }
  return true;
}

std::string pwm_frame(int type, int mode, int value) {
  // Each cast keeps the low eight bits only, so 256 would become 00; 1, 2, 75 gives "AA 01 02 4B
  // FE".
  const std::array<std::uint8_t, frame_size> frame{frame_start, static_cast<std::uint8_t>(type),
                                                   static_cast<std::uint8_t>(mode), static_cast<std::uint8_t>(value),
                                                   frame_end};
  return hex(frame);
}

std::vector<std::string> stop_burst(std::string_view second_byte) {
  const std::string head = "AA " + std::string(second_byte) + " ";
  return {head + "01 00 FE", head + "02 00 FE", head + "03 00 FE", head + "04 00 FE", head + "05 0F FE"};
}

// ---- FrameSplitter ----

std::vector<Token> FrameSplitter::feed(std::span<const std::uint8_t> bytes, double at) {
  std::vector<Token> out;
  for (const std::uint8_t value : bytes) {
    pending_.push_back({value, at});
    // True only for a byte that arrived with pending_ empty, as to_garbage always leaves it empty
    // or starting at a frame_start.
    if (pending_.front().value != frame_start) {
      to_garbage(out);
      continue;
    }
    // Bytes come one at a time, so pending_ never grows past a frame; a
    // window that does not end in frame_end gives up its first byte and the
    // search goes on from the next frame_start.
    while (pending_.size() == frame_size) {
      if (pending_.back().value == frame_end) {
        end_garbage(out);
        Token frame{Token::Kind::frame, pending_.front().at, pending_.back().at, {}};
        for (const Byte& b : pending_) frame.bytes.push_back(b.value);
        out.push_back(std::move(frame));
        pending_.clear();
      } else {
        // With AA AA 01 02 4B FE, the fifth byte is no frame_end, so the first AA goes to garbage
        // and the second starts the frame that FE completes.
        to_garbage(out);
      }
    }
  }
  return out;
}

std::vector<Token> FrameSplitter::feed(std::string_view bytes, double at) {
  return feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), at);
}

// One to_garbage call stops at the next frame_start, so AA 01 AA takes two; both land in the same
// run unless it reaches max_garbage_run.
std::vector<Token> FrameSplitter::flush() {
  std::vector<Token> out;
  while (!pending_.empty()) to_garbage(out);
  end_garbage(out);
  return out;
}

// Moves the first pending byte, and any that follow it up to the next
// frame_start, into the garbage run.
void FrameSplitter::to_garbage(std::vector<Token>& out) {
  // The first byte goes untested: it may be a frame_start whose window failed, and keeping it
  // would stall feed and flush.
  do {
    if (garbage_.bytes.empty()) garbage_.at = pending_.front().at;
    garbage_.end = pending_.front().at;
    garbage_.bytes.push_back(pending_.front().value);
    pending_.pop_front();
    if (garbage_.bytes.size() >= max_garbage_run) end_garbage(out);
  } while (!pending_.empty() && pending_.front().value != frame_start);
}

void FrameSplitter::end_garbage(std::vector<Token>& out) {
  if (garbage_.bytes.empty()) return;
  garbage_.kind = Token::Kind::garbage;
  out.push_back(std::move(garbage_));
  // A moved-from token has no guaranteed content, and an empty bytes is what marks that no run is
  // open.
  garbage_ = Token{};
}

// ---- documents and sentences ----

std::string pwm_command(int type, int mode, int val) {
  return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":)" + std::to_string(type) + R"(,"mode":)" +
         std::to_string(mode) + R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":null}})";
}

std::string pin_command(int pin, int val) {
  return R"({"head":{"message_type":4},"body":{"pwm_ctrl":null,"pin_setctrl":{"pin":)" + std::to_string(pin) +
         R"(,"val":)" + std::to_string(val) + "}}}";
}

std::string plain_command(int code) {
  return R"({"head":{"message_type":)" + std::to_string(code) + R"(},"body":{"pwm_ctrl":null,"pin_setctrl":null}})";
}

std::uint8_t nmea_checksum(std::string_view body) {
  std::uint8_t sum = 0;
  for (const char c : body) sum ^= static_cast<std::uint8_t>(c);
  return sum;
}

std::string nmea(std::string_view body) {
  // A one-element array makes hex give exactly two digits with no space: the body "AB" has the sum
  // 03 and becomes "$AB*03".
  const std::array<std::uint8_t, 1> sum{nmea_checksum(body)};
  // Appended piece by piece: g++ 12 warns (-Wrestrict, wrongly) about the
  // same text built with operator+ in an optimised build.
  std::string text = "$";
  text += body;
  text += '*';
  text += hex(sum);
  text += "\r\n";
  return text;
}

std::string status_text(std::string_view ip, std::string_view lat, std::string_view lon, int flag,
                        std::string_view device) {
  // Texts are inserted without escaping, so they must hold no quote or backslash; the coordinates
  // are JSON strings, the flag a number.
  return R"({"body":{"ip":")" + std::string(ip) + R"(","ID":")" + std::string(device) + R"(","N":")" +
         std::string(lat) + R"(","E":")" + std::string(lon) + R"("},"head":{"message_type":)" + std::to_string(flag) +
         "}}";
}

}  // namespace testkit
