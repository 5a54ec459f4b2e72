// GPS line reader and GNRMC parser under libFuzzer: raw bytes of the GPS
// port, fed to gps_line_feed in pieces of random sizes as the reader's polls
// would bring them, then every line the reader hands over parsed on its own.
//
// Checked:
// - the position fields are always zero-terminated texts of at most 19
//   characters;
// - a position only ever takes values that stand verbatim, between commas,
//   in one "$GNRMC" line of the input;
// - parse_gnrmc changes the position only for a line that matches the RMC
//   pattern with status 'A' and a checksum that is right or absent, and then
//   stores exactly its latitude and longitude fields, as a reference reading
//   of the line with sscanf and the pattern finds them;
// - the position after the whole input is that of the last line so accepted,
//   wherever the polls split the input, and the status document carries it
//   unchanged.
#include "device_state.h"
#include "gps.h"
#include "gps_reader.h"
#include "status.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view rmc_head = "$GNRMC";

struct Fix {
  std::string lat;
  std::string lon;
  bool operator==(const Fix&) const = default;
};

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      out += c;
    } else {
      std::array<char, 8> escape{};
      std::snprintf(escape.data(), escape.size(), "\\x%02X", byte);
      out += escape.data();
    }
  }
  return out + "\"";
}

[[noreturn]] void broken(const char* what, std::string_view line, const Fix& got, const Fix& expected) {
  std::fprintf(stderr, "\nGPS: %s\n  line     %s\n  position %s %s\n  expected %s %s\n", what, quoted(line).c_str(),
               quoted(got.lat).c_str(), quoted(got.lon).c_str(), quoted(expected.lat).c_str(),
               quoted(expected.lon).c_str());
  std::abort();
}

// The position, after checking that both fields are whole texts.
Fix loaded_fix(std::string_view context) {
  const Position position = position_load();
  for (const PositionField* field : {&position.lat, &position.lon}) {
    if (std::memchr(field->data(), '\0', field->size()) == nullptr)
      broken("a position field without its terminating zero", context, {}, {});
  }
  return Fix{position.lat.data(), position.lon.data()};
}

// "True unless the sentence carries a checksum ("*" and two hexadecimal
// digits) that differs from the XOR of the characters between "$" and "*"".
bool reference_checksum_ok(std::string_view line) {
  const std::size_t star = line.find('*');
  if (star == std::string_view::npos || star + 2 >= line.size()) return true;
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (!hex(line[star + 1]) || !hex(line[star + 2])) return true;
  const std::string digits(line.substr(star + 1, 2));
  unsigned sum = 0;
  for (std::size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
  return sum == std::strtoul(digits.c_str(), nullptr, 16);
}

// The fix a line carries, read with the RMC pattern itself; nullopt when the
// line must leave the position alone.
std::optional<Fix> reference_fix(const std::string& line) {
  const std::string width = std::to_string(line.size());
  const std::string pattern = "$GNRMC,%10[^,],%c,%" + width + "[^,],%c,%" + width + "[^,],%c";
  std::vector<char> time(11);
  std::vector<char> lat(line.size() + 1);
  std::vector<char> lon(line.size() + 1);
  char status = 0;
  char north_south = 0;
  char east_west = 0;
  if (std::sscanf(line.c_str(), pattern.c_str(), time.data(), &status, lat.data(), &north_south, lon.data(),
                  &east_west) != 6)
    return std::nullopt;
  Fix fix{lat.data(), lon.data()};
  if (status != 'A' || !reference_checksum_ok(line) || fix.lat.size() >= position_field_size ||
      fix.lon.size() >= position_field_size)
    return std::nullopt;
  return fix;
}

// The lines the reader hands to the parser, in order: each starts at a '$'
// (or at the first byte), holds at most GpsLine::capacity bytes, and is
// handed over at every line feed until the next '$'. As the parser reads it,
// a line ends at its first zero byte.
std::vector<std::string> reader_lines(std::string_view input) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('$', start + 1);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view segment = input.substr(start, end - start);
    for (std::size_t at = segment.find('\n'); at != std::string_view::npos; at = segment.find('\n', at + 1)) {
      std::string_view line = segment.substr(0, std::min(at + 1, GpsLine::capacity));
      if (line.find(rmc_head) == std::string_view::npos) continue;
      line = line.substr(0, line.find('\0'));
      lines.emplace_back(line);
    }
    start = end;
  }
  return lines;
}

// True when lat and lon both stand between commas in one "$GNRMC" line.
bool stands_in_rmc_line(std::string_view input, const Fix& fix) {
  const std::string lat = "," + fix.lat + ",";
  const std::string lon = "," + fix.lon + ",";
  for (std::size_t start = input.find(rmc_head); start != std::string_view::npos;
       start = input.find(rmc_head, start + 1)) {
    const std::size_t end = input.find('$', start + 1);
    const std::string_view line = input.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.find(lat) != std::string_view::npos && line.find(lon) != std::string_view::npos) return true;
  }
  return false;
}

// The position as the status document gives it back.
Fix documented_fix() {
  const std::string text = status_document("dunecrawl0005");
  const std::unique_ptr<cJSON, void (*)(cJSON*)> document(cJSON_Parse(text.c_str()), cJSON_Delete);
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(document.get(), "body");
  const char* lat = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(body, "N"));
  const char* lon = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(body, "E"));
  return Fix{lat != nullptr ? lat : "(none)", lon != nullptr ? lon : "(none)"};
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037u;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return hash;
}

// Feeds the input in pieces of 1 to n bytes, n and the sizes drawn from the
// input itself, so that a run is repeatable.
void feed_in_pieces(GpsLine& line, std::string_view input) {
  std::uint64_t state = fnv1a(input) | 1u;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::size_t largest = 1 + next() % GpsLine::capacity;
  while (!input.empty()) {
    const std::size_t n = std::min<std::size_t>(input.size(), 1 + next() % largest);
    gps_line_feed(line, std::span(input.data(), n));
    input.remove_prefix(n);
  }
}

const Fix no_fix{"", ""};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The parser's traces would cost more than the parsing; errors stay visible.
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_out >= 0) {
    dup2(null_out, STDOUT_FILENO);
    close(null_out);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The stream, as the reader's polls bring it.
  position_store("", "");
  GpsLine line;
  feed_in_pieces(line, input);
  const Fix streamed = loaded_fix(input);
  if (streamed != no_fix && (streamed.lat.empty() || streamed.lon.empty() || !stands_in_rmc_line(input, streamed)))
    broken("a position that no $GNRMC line of the input carries", input, streamed, no_fix);
  if (streamed != no_fix && documented_fix() != streamed)
    broken("the status document does not carry the position", input, documented_fix(), streamed);

  // Each line the reader handed over, on its own, after a fix of another line.
  Fix last = no_fix;
  for (const std::string& text : reader_lines(input)) {
    const Fix earlier{"4404.12988", "12118.84624"};
    position_store(earlier.lat, earlier.lon);
    parse_gnrmc(text.c_str());
    const Fix got = loaded_fix(text);
    const std::optional<Fix> reference = reference_fix(text);
    if (got != earlier) {
      const std::optional<RmcFields> fields = match_gnrmc(text);
      if (!fields || fields->status != 'A' || !nmea_checksum_ok(text))
        broken("the position changed for a line that is no valid fix", text, got, earlier);
    }
    if (got != reference.value_or(earlier))
      broken("parse_gnrmc and the RMC pattern disagree", text, got, reference.value_or(earlier));
    if (reference) last = *reference;
  }
  if (streamed != last) broken("the stream's position is not that of its last valid fix", input, streamed, last);
  return 0;
}
