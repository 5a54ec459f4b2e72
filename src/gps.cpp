#include "gps.h"

#include "device_state.h"
#include "output.h"

#include <algorithm>

namespace {

// A cursor over the sentence that takes fields the way the match pattern
// does: a run of non-comma characters, one character of any kind, or a
// literal comma.
struct FieldReader {
  std::string_view rest;

  bool comma() {
    if (rest.empty() || rest.front() != ',') return false;
    rest.remove_prefix(1);
    return true;
  }
  bool one_char(char& out) {
    if (rest.empty()) return false;
    out = rest.front();
    rest.remove_prefix(1);
    return true;
  }
  // One or more characters up to the next comma, at most `max_length`.
  bool run(std::string_view& out, std::size_t max_length = std::string_view::npos) {
    const std::size_t length = std::min(rest.find(','), std::min(rest.size(), max_length));
    if (length == 0) return false;
    out = rest.substr(0, length);
    rest.remove_prefix(length);
    return true;
  }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr std::size_t max_time_length = 10;

}  // namespace

std::optional<RmcFields> match_gnrmc(std::string_view sentence) {
  constexpr std::string_view head = "$GNRMC";
  if (!sentence.starts_with(head)) return std::nullopt;
  FieldReader in{sentence.substr(head.size())};
  RmcFields f;
  if (in.comma() && in.run(f.time, max_time_length) && in.comma() && in.one_char(f.status) && in.comma() &&
      in.run(f.latitude) && in.comma() && in.one_char(f.north_south) && in.comma() && in.run(f.longitude) &&
      in.comma() && in.one_char(f.east_west))
    return f;
  return std::nullopt;
}

bool nmea_checksum_ok(std::string_view sentence) {
  const std::size_t star = sentence.find('*');
  if (!sentence.starts_with('$') || star == std::string_view::npos || star + 2 >= sentence.size()) return true;
  const int high = hex_digit(sentence[star + 1]);
  const int low = hex_digit(sentence[star + 2]);
  if (high < 0 || low < 0) return true;
  unsigned sum = 0;
  for (const char c : sentence.substr(1, star - 1)) sum ^= static_cast<unsigned char>(c);
  return sum == static_cast<unsigned>(high * 16 + low);
}

void parse_gnrmc(const char* line) {
  const std::string_view sentence(line);
  const std::optional<RmcFields> f = match_gnrmc(sentence);
  // Fields that do not fit the position buffers are refused whole rather
  // than cut, so a position is always one that the receiver sent.
  if (!f || !nmea_checksum_ok(sentence) || f->latitude.size() >= position_field_size ||
      f->longitude.size() >= position_field_size) {
    trace_periodic({"Failed to parse GNRMC sentence."});
    return;
  }
  if (f->status != 'A') {
    trace_periodic({"GNRMC data is invalid (status: ", std::string_view(&f->status, 1), ")"});
    return;
  }
  trace_periodic({"Time (UTC): ", f->time, "\nglatitude: ", f->latitude, "\nglongitude: ", f->longitude});
  position_store(f->latitude, f->longitude);
}
