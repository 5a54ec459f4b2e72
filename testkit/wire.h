// What travels on the daemon's lines, as the far ends see it: control
// frames and their splitting, the watchdog's stop bursts, the operator's
// command documents, NMEA sentences and the status document.
//
// Everything here is pure: time comes in as an argument.
//
// Thread safety: none needed; a FrameSplitter belongs to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// A control frame: AA t m v FE for a PWM command, AA EE pin v FE for a pin
// command.
inline constexpr std::uint8_t frame_start = 0xAA;
inline constexpr std::uint8_t frame_end = 0xFE;
inline constexpr std::uint8_t pin_marker = 0xEE;
inline constexpr std::size_t frame_size = 5;

// The daemon's default device ID: its topic.
inline constexpr const char* default_device_id = "dunecrawl0005";

// Bytes as upper-case hexadecimal pairs separated by spaces ("AA 01 FE").
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);

// Cuts control-port bytes into 5-byte pieces as hexadecimal text, a last
// short piece as it is: bytes out of step show as wrong frames.
std::vector<std::string> frames_of(std::string_view bytes);
// True when the bytes are whole frames only: 5 bytes each, from AA to FE.
bool whole_frames(std::string_view bytes);
// The frame of a PWM command, as hexadecimal text.
std::string pwm_frame(int type, int mode, int value);
// The five stop frames of one watchdog burst, with `second_byte` ("01" for
// PWM type 1, "EE" for the pin layout) as their second byte.
std::vector<std::string> stop_burst(std::string_view second_byte);

// A well-formed frame or a run of bytes that belong to none.
struct Token {
  enum class Kind { frame, garbage };
  Kind kind = Kind::garbage;
  double at = 0;                    // arrival of its first byte
  double end = 0;                   // arrival of its last byte
  std::vector<std::uint8_t> bytes;  // exactly frame_size for a frame
};

// Splits a byte stream into frames and garbage, resynchronising on the next
// AA after bytes that make no frame.
class FrameSplitter {
 public:
  // A garbage run is handed over once it is this long, so a stream of noise
  // is still reported while it lasts.
  static constexpr std::size_t max_garbage_run = 16;

  // Takes bytes that arrived at `at`; returns the frames and garbage runs
  // that are complete. An unfinished frame waits for more bytes.
  std::vector<Token> feed(std::span<const std::uint8_t> bytes, double at);
  std::vector<Token> feed(std::string_view bytes, double at);
  // Hands over what is still waiting, an unfinished frame included, as
  // garbage: a frame torn on the wire must not vanish from the report.
  std::vector<Token> flush();
  bool waiting() const { return !pending_.empty() || !garbage_.bytes.empty(); }

 private:
  void to_garbage(std::vector<Token>& out);
  void end_garbage(std::vector<Token>& out);

  struct Byte {
    std::uint8_t value;
    double at;
  };
  std::deque<Byte> pending_;  // starts at a frame_start byte
  Token garbage_;
};

// Command documents as an operator's console sends them.
std::string pwm_command(int type, int mode, int val);
std::string pin_command(int pin, int val);
std::string plain_command(int code);

// XOR of the characters of a sentence between "$" and "*".
std::uint8_t nmea_checksum(std::string_view body);
// An NMEA sentence: "$", the body, "*", its checksum, CR LF.
std::string nmea(std::string_view body);

// The exact status document the daemon publishes.
std::string status_text(std::string_view ip, std::string_view lat, std::string_view lon, int flag,
                        std::string_view device = default_device_id);

}  // namespace testkit
