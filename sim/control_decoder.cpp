/*
 * Turns the bytes written to the control board into reports and renders those as text. New bytes
 * go through the splitter, the burst grouper and, when folding is on, the repeat folder, and each
 * stage may keep input back until later input or silence settles it. Releasing therefore runs in
 * the same order, because what one stage lets go is input for the next. Totals are counted between
 * grouping and folding, so they come out the same with folding on or off.
 */
#include "control_decoder.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace sim {

namespace {

// Channel and value of the stop frame at `index` (0 to 4) of a burst.
constexpr std::uint8_t stop_channel(std::size_t index) { return static_cast<std::uint8_t>(index + 1); }
constexpr std::uint8_t stop_value(std::size_t index) { return index < 4 ? 0 : 15; }
constexpr std::size_t burst_size = 5;
constexpr std::size_t disconnect_size = 4;

// Needs at least two bytes. The second byte alone decides, so a PWM type equal to pin_marker would
// read as a pin frame.
bool is_pin_layout(std::span<const std::uint8_t> frame) { return frame[1] == pin_marker; }

Report single(const Token& token) {
  Report report;
  report.at = token.at;
  report.bytes = token.bytes;
  // Garbage is sorted out first because it can be a single byte, too short for is_pin_layout().
  if (token.kind == Token::Kind::garbage) {
    report.kind = Report::Kind::garbage;
  } else {
    report.kind = is_pin_layout(token.bytes) ? Report::Kind::pin : Report::Kind::pwm;
  }
  return report;
}

// One line of at most line_size - 1 characters.
constexpr std::size_t line_size = 160;
template <typename... Args>
std::string line(const char* format, Args... args) {
  // snprintf cuts longer text at the buffer's end and still terminates it, so an overlong report
  // loses its tail.
  std::array<char, line_size> buffer{};
  std::snprintf(buffer.data(), buffer.size(), format, args...);
  return buffer.data();
}

// "pwm type=1" or "pin frames", for the stop lines.
std::string layout_name(std::span<const std::uint8_t> first_frame) {
  return is_pin_layout(first_frame) ? std::string("pin frames") : line("pwm type=%u", unsigned{first_frame[1]});
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- BurstGrouper ----

namespace {

// True when `token` can stand at `index` of a stop burst whose first frame
// is `first` (nullptr at index 0).
bool continues_burst(const Token& token, std::size_t index, const Token* first) {
  // The kind test comes before the byte accesses, since garbage may have fewer than four bytes.
  // With two frames held, index 2 asks for channel 3 at value 0; index 4 asks for channel 5 at
  // value 15.
  if (token.kind != Token::Kind::frame || index >= burst_size) return false;
  if (token.bytes[2] != stop_channel(index) || token.bytes[3] != stop_value(index)) return false;
  // Equal second bytes mean the same layout and, for PWM, the same type, so a type 2 frame breaks
  // a type 1 burst.
  return first == nullptr || token.bytes[1] == first->bytes[1];
}

}  // namespace

std::vector<Report> BurstGrouper::add(const Token& token) {
  std::vector<Report> out;
  if (!held_.empty() && continues_burst(token, held_.size(), &held_.front())) {
    held_.push_back(token);
    if (held_.size() == burst_size) {
      // Built before held_ is cleared, as it copies the first frame's time and bytes.
      out.push_back(Report{Report::Kind::stop_burst, held_.front().at, held_.front().bytes});
      held_.clear();
    }
    return out;
  }
  // The token that breaks a sequence is then tried as the start of a new one. Channels 1, 2, 1
  // give two single reports and leave the second channel 1 frame held. Releasing first keeps
  // reports in arrival order.
  release(out);
  if (continues_burst(token, 0, nullptr)) {
    held_.push_back(token);
  } else {
    out.push_back(single(token));
  }
  return out;
}

std::vector<Report> BurstGrouper::flush() {
  std::vector<Report> out;
  release(out);
  return out;
}

void BurstGrouper::release(std::vector<Report>& out) {
  // The count is enough: held_ grows only through continues_burst(), so four frames are channels 1
  // to 4 at value 0.
  if (held_.size() == disconnect_size) {
    out.push_back(Report{Report::Kind::channel_stop, held_.front().at, held_.front().bytes});
  } else {
    for (const Token& token : held_) out.push_back(single(token));
  }
  held_.clear();
}

// ---- RepeatFolder ----

std::vector<Report> RepeatFolder::add(const Report& report) {
  std::vector<Report> out;
  // Comparing first frames is enough, because a complete burst's other four frames follow from its
  // first.
  if (report.kind == Report::Kind::stop_burst && last_burst_ && last_burst_->bytes == report.bytes) {
    if (repeats_ == 0) first_repeat_ = report.at;
    ++repeats_;
    last_repeat_ = report.at;
    // Ends the count but keeps last_burst_, so the next identical burst starts a new count instead
    // of a full line.
    if (last_repeat_ - first_repeat_ >= interval_seconds_) end_run(out);
    return out;
  }
  // Must run before last_burst_ is reset, because end_run() reads its bytes.
  end_run(out);
  last_burst_.reset();
  if (report.kind == Report::Kind::stop_burst) {
    last_burst_ = report;
    // Starts the quiet time at the burst itself, so idle() also works when no repeat follows.
    last_repeat_ = report.at;
  }
  out.push_back(report);
  return out;
}

std::vector<Report> RepeatFolder::idle(double now) {
  std::vector<Report> out;
  // After a quiet spell the next burst is shown in full again.
  if (last_burst_ && now - last_repeat_ >= quiet_seconds_) {
    end_run(out);
    last_burst_.reset();
  }
  return out;
}

std::vector<Report> RepeatFolder::flush() {
  std::vector<Report> out;
  end_run(out);
  return out;
}

void RepeatFolder::end_run(std::vector<Report>& out) {
  // A nonzero count implies last_burst_ is set, which the dereference below relies on.
  if (repeats_ == 0) return;
  Report run{Report::Kind::burst_repeats, first_repeat_, last_burst_->bytes};
  run.repeats = repeats_;
  run.until = last_repeat_;
  out.push_back(std::move(run));
  repeats_ = 0;
}

// ---- ControlDecoder ----

ControlDecoder::ControlDecoder(bool fold_repeats) : fold_repeats_(fold_repeats) {}

std::vector<Report> ControlDecoder::feed(std::span<const std::uint8_t> bytes, double at) {
  std::vector<Report> out;
  // An empty read leaves last_byte_at_ alone, so it does not prolong the wait for the line to
  // settle.
  if (bytes.empty()) return out;
  last_byte_at_ = at;
  pass(splitter_.feed(bytes, at), out);
  return out;
}

std::vector<Report> ControlDecoder::idle(double now) {
  std::vector<Report> out;
  if (now - last_byte_at_ >= settle_seconds) {
    // The splitter goes first: its leftover bytes become tokens that the grouper must see after
    // the frames it already holds.
    if (splitter_.waiting()) pass(splitter_.flush(), out);
    if (grouper_.holding()) emit(grouper_.flush(), out);
  }
  if (fold_repeats_) {
    for (Report& r : folder_.idle(now)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<Report> ControlDecoder::finish() {
  std::vector<Report> out;
  pass(splitter_.flush(), out);
  emit(grouper_.flush(), out);
  if (fold_repeats_) {
    for (Report& r : folder_.flush()) out.push_back(std::move(r));
  }
  return out;
}

void ControlDecoder::pass(const std::vector<Token>& tokens, std::vector<Report>& out) {
  for (const Token& token : tokens) {
    // Counted on splitting, before grouping can hold the frame back. After four stop frames this
    // is 4 while totals_.frames is still 0.
    if (token.kind == Token::Kind::frame) ++frames_split_;
    emit(grouper_.add(token), out);
  }
}

void ControlDecoder::emit(const std::vector<Report>& reports, std::vector<Report>& out) {
  for (const Report& report : reports) {
    switch (report.kind) {
      case Report::Kind::pwm:
      case Report::Kind::pin:
        totals_.frames += 1;
        break;
      case Report::Kind::stop_burst:
        totals_.frames += static_cast<int>(burst_size);
        totals_.stop_bursts += 1;
        break;
      case Report::Kind::channel_stop:
        totals_.frames += static_cast<int>(disconnect_size);
        break;
      case Report::Kind::garbage:
        totals_.garbage_bytes += static_cast<int>(report.bytes.size());
        break;
      // Adds nothing, since each folded burst was already counted as a stop_burst.
      case Report::Kind::burst_repeats:
        break;
    }
    if (!fold_repeats_) {
      out.push_back(report);
      continue;
    }
    for (Report& r : folder_.add(report)) out.push_back(std::move(r));
  }
}

// ---- Text ----

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == ',' || c == ':') {
      // Pairs may not straddle a separator, so "A 01" fails here.
      if (high >= 0) return std::nullopt;  // a lone digit
      continue;
    }
    const int digit = hex_value(c);
    if (digit < 0) return std::nullopt;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0 || bytes.empty()) return std::nullopt;
  return bytes;
}

std::string describe(const Report& report) {
  const std::span<const std::uint8_t> b(report.bytes);
  switch (report.kind) {
    case Report::Kind::pwm:
      // The temporary string from hex() lives until the whole return expression is done, so its
      // c_str() stays valid during formatting.
      return line("pwm      type=%u mode=%u value=%u   [%s]", unsigned{b[1]}, unsigned{b[2]}, unsigned{b[3]},
                  hex(b).c_str());
    case Report::Kind::pin:
      return line("pin      pin=%u value=%u   [%s]", unsigned{b[2]}, unsigned{b[3]}, hex(b).c_str());
    case Report::Kind::stop_burst:
      return line("stop     watchdog burst, %s: channels 1-4 value 0, channel 5 value 15", layout_name(b).c_str());
    case Report::Kind::channel_stop:
      return line("stop     channels 1-4 value 0 (operator disconnect), %s", layout_name(b).c_str());
    case Report::Kind::burst_repeats:
      return line("stop     same burst %d more times over %.1f s", report.repeats, report.until - report.at);
    case Report::Kind::garbage:
      return line("garbage  %zu %s [%s]", b.size(), b.size() == 1 ? "byte" : "bytes", hex(b).c_str());
  }
  return {};
}

}  // namespace sim
