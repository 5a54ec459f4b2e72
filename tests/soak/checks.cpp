#include "checks.h"

#include "testkit/pty.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>

namespace soak {

namespace {

using testkit::Token;

// The watchdog's trip window after a command's frame, widened by what the
// daemon's own timing may add or take.
constexpr double trip_earliest = 2.0;
constexpr double trip_latest = 2.1;
constexpr double trip_tolerance = 0.03;
// A frame may carry superseded state for this long.
constexpr double stale_after = 0.2;
// Around a control-port stall, frames do not show when they were written:
// from the last command whose burst would fall in the stall to a moment
// after the stall when its backlog, if any, is through.
constexpr double shadow_before_stall = trip_latest + trip_tolerance + 0.1;
constexpr double shadow_after_stall = 0.5;
// The filler a stall leaves arrives this soon after it ends.
constexpr double filler_arrival = 2.0;
// The current state the daemon writes once the filler has been read
// arrives in one piece, within this of the first of it.
constexpr double state_spread = 0.05;
// A command published this soon before the port drained may or may not
// be in that state; the board must have each channel's latest this soon
// after.
constexpr double state_in_flight = 0.2;
constexpr double state_window = 0.5;
// The watchdog has surely tripped, or surely not, this far from its window.
constexpr double trip_doubt = 0.15;
// Frames the daemon's own reader took from the FIFO were written this long
// before its trace line shows.
constexpr double read_back_lead = 0.5;
// While the GPS port reads end-of-file at once: at most this share of a
// core, and the reopening back-off of the daemon's ports, from its first
// step to its longest.
constexpr double reader_cpu_limit = 0.25;
constexpr double backoff_first = 1.0;
constexpr double backoff_longest = 10.0;
// After the car's link returns, or the car takes a new address: commands
// are taken again this soon, and what the link held back arrives this
// soon, none of it superseded on its channel for longer than allowed.
constexpr double drive_again_limit = 5.0;
constexpr double held_back_window = drive_again_limit + 1;
constexpr double superseded_on_channel = 0.5;
// Status documents come every 3 s; one may be this late. Around a broker
// restart the daemon and the operator's client first reconnect.
constexpr double status_gap_limit = 4.5;
constexpr double reconnection = 5.0;
// A receiver's new fix must be in a status document this soon after it
// comes back (three status periods and a reopening back-off), plus the
// time the broker was down meanwhile.
constexpr double gps_return_limit = 20.0;

std::string format(const char* pattern, double a, double b = 0) {
  std::array<char, 160> text{};
  std::snprintf(text.data(), text.size(), pattern, a, b);
  return text.data();
}

// The fault the run was in, or had come out of last, at `at`.
const Episode* last_fault(const std::vector<Episode>& episodes, double at) {
  const Episode* last = nullptr;
  for (const Episode& e : episodes)
    if (e.start <= at) last = &e;
  return last;
}

// --- the wire ----------------------------------------------------------------

struct WireEvent {
  enum class Kind { command, disconnect, stop, stop_part, filler, stray };
  Kind kind = Kind::stray;
  double at = 0;
  std::string frame{};      // command, stop_part: its hex text
  std::uint8_t second = 0;  // stop, disconnect: the second byte
  std::size_t bytes = 0;    // filler, stray: how many
};

// Channel 1 to 4 at 0 or channel 5 at 15: the frames of a stop burst, and
// the first four those of an operator disconnect (code 0).
std::optional<int> stop_channel(const Token& token) {
  if (token.kind != Token::Kind::frame) return std::nullopt;
  const int channel = token.bytes[2];
  const int value = token.bytes[3];
  if (channel >= 1 && channel <= 4 && value == 0) return channel;
  if (channel == 5 && value == 15) return channel;
  return std::nullopt;
}

// How many tokens from `i` on are the stop frames of channels 1, 2, ... in
// a row with one second byte.
std::size_t stop_run(const std::vector<Token>& tokens, std::size_t i) {
  std::size_t n = 0;
  while (i + n < tokens.size() && n < 5) {
    const std::optional<int> channel = stop_channel(tokens[i + n]);
    if (!channel || *channel != static_cast<int>(n) + 1 || tokens[i + n].bytes[1] != tokens[i].bytes[1]) break;
    ++n;
  }
  return n;
}

bool is_filler(const Token& token) {
  return token.kind == Token::Kind::garbage && std::all_of(token.bytes.begin(), token.bytes.end(), [](std::uint8_t b) {
           return b == static_cast<std::uint8_t>(testkit::stall_filler);
         });
}

std::vector<WireEvent> wire_events(const std::vector<Token>& tokens) {
  std::vector<WireEvent> events;
  for (std::size_t i = 0; i < tokens.size();) {
    const Token& token = tokens[i];
    WireEvent event{.at = token.at};
    std::size_t used = 1;
    if (token.kind == Token::Kind::garbage) {
      event.kind = is_filler(token) ? WireEvent::Kind::filler : WireEvent::Kind::stray;
      event.bytes = token.bytes.size();
      if (!events.empty() && events.back().kind == event.kind && event.kind == WireEvent::Kind::filler) {
        events.back().bytes += event.bytes;
        ++i;
        continue;
      }
    } else if (const std::size_t run = stop_run(tokens, i); run == 5 || run == 4) {
      event.kind = run == 5 ? WireEvent::Kind::stop : WireEvent::Kind::disconnect;
      event.second = token.bytes[1];
      used = run;
    } else if (stop_channel(token)) {
      event.kind = WireEvent::Kind::stop_part;
      event.second = token.bytes[1];
      event.frame = testkit::hex(token.bytes);
    } else {
      event.kind = WireEvent::Kind::command;
      event.frame = testkit::hex(token.bytes);
    }
    events.push_back(std::move(event));
    i += used;
  }
  return events;
}

// --- what the daemon took ----------------------------------------------------

// The accepted commands in the order they were published, and what the
// daemon's state was after each.
struct Model {
  std::vector<std::size_t> order;           // publish indices
  std::map<std::size_t, std::size_t> rank;  // publish index -> position in order
  std::vector<int> type_byte;               // gtypeTemp after it
  std::vector<bool> pin_layout;             // frames in the pin layout after it
  std::vector<bool> has_layout;             // a motion frame was ever written
  std::vector<double> at;                   // its publish
  std::vector<double> next_at;              // the next accepted command's publish

  bool trips(std::size_t j) const { return has_layout[j] && type_byte[j] != 3; }
  // When the state after command j stopped being current.
  double superseded(std::size_t j) const { return std::min(next_at[j], trips(j) ? at[j] + trip_latest : never); }
  // The last accepted command published at or before `time`.
  std::optional<std::size_t> last_before(double time) const {
    const auto it = std::upper_bound(at.begin(), at.end(), time);
    if (it == at.begin()) return std::nullopt;
    return static_cast<std::size_t>(it - at.begin()) - 1;
  }
};

// The publish that a frame or a trace seen at `at` belongs to: the last one
// before it with that identity. Identities repeat only thousands of
// commands apart.
class Matcher {
 public:
  explicit Matcher(const std::vector<Publish>& publishes) {
    for (std::size_t i = 0; i < publishes.size(); ++i) {
      const Publish& p = publishes[i];
      if (p.kind == Publish::Kind::pwm || p.kind == Publish::Kind::pin) by_frame_[p.frame].push_back(i);
      if (p.kind == Publish::Kind::disconnect) disconnects_.push_back(i);
    }
    at_.reserve(publishes.size());
    for (const Publish& p : publishes) at_.push_back(p.at);
  }
  std::optional<std::size_t> frame(const std::string& hex, double at) const {
    const auto it = by_frame_.find(hex);
    return it == by_frame_.end() ? std::nullopt : last(it->second, at);
  }
  std::optional<std::size_t> disconnect(double at) const { return last(disconnects_, at); }

 private:
  std::optional<std::size_t> last(const std::vector<std::size_t>& indices, double at) const {
    const auto it =
        std::upper_bound(indices.begin(), indices.end(), at, [this](double t, std::size_t i) { return t < at_[i]; });
    if (it == indices.begin()) return std::nullopt;
    return *(it - 1);
  }

  std::map<std::string, std::vector<std::size_t>> by_frame_;
  std::vector<std::size_t> disconnects_;
  std::vector<double> at_;
};

// Frames of the handlers' trace lines, and code 0 by its last line.
struct TracedCommand {
  double at = 0;
  bool disconnect = false;
  std::string frame;
};

std::optional<int> traced_value(const std::string& line, std::string_view name) {
  if (!line.starts_with(name)) return std::nullopt;
  try {
    return std::stoi(line.substr(name.size()));
  } catch (const std::logic_error&) {
    return std::nullopt;
  }
}

std::vector<TracedCommand> traced_commands(const std::vector<TraceLine>& trace) {
  std::vector<TracedCommand> commands;
  std::optional<int> type;
  std::optional<int> mode;
  std::optional<int> pin;
  for (const TraceLine& line : trace) {
    if (line.text == "已断开连接") {
      commands.push_back({line.at, true, {}});
    } else if (const std::optional<int> t = traced_value(line.text, "gtypeTemp:")) {
      type = t;
      mode = pin = std::nullopt;
    } else if (const std::optional<int> m = traced_value(line.text, "gmodeTemp:")) {
      mode = m;
    } else if (const std::optional<int> p = traced_value(line.text, "gpinTemp:")) {
      pin = p;
      type = mode = std::nullopt;
    } else if (const std::optional<int> v = traced_value(line.text, "gvalTemp:")) {
      const std::array<std::uint8_t, 5> frame{0xAA, static_cast<std::uint8_t>(pin ? 0xEE : type.value_or(0)),
                                              static_cast<std::uint8_t>(pin ? *pin : mode.value_or(0)),
                                              static_cast<std::uint8_t>(*v), 0xFE};
      if (pin || (type && mode)) commands.push_back({line.at, false, testkit::hex(frame)});
      type = mode = pin = std::nullopt;
    }
  }
  return commands;
}

// When the daemon's reader of the control port took bytes that were not
// all filler: a read that got a full chunk of filler took nothing else; a
// shorter one reached the end of what waited, which may have held frames.
std::vector<double> read_backs(const std::vector<TraceLine>& trace) {
  constexpr std::size_t chunk = 253;
  constexpr int filler = static_cast<std::uint8_t>(testkit::stall_filler);
  std::vector<double> times;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const std::optional<int> n = traced_value(trace[i].text, "read bite: ");
    if (!n || *n <= 0) continue;
    bool only_filler = static_cast<std::size_t>(*n) == chunk;
    int shown = 0;
    for (std::size_t k = i + 1; k < trace.size() && shown < std::min(*n, 4); ++k) {
      const std::optional<int> value = traced_value(trace[k].text, "Received chatdate: ");
      if (!value) continue;
      only_filler &= *value == filler;
      ++shown;
    }
    if (!only_filler) times.push_back(trace[i].at);
  }
  return times;
}

Model build_model(const std::vector<Publish>& publishes, const std::vector<bool>& accepted) {
  Model m;
  int type = 0;
  bool pin = false;
  bool layout = false;
  for (std::size_t i = 0; i < publishes.size(); ++i) {
    if (!accepted[i]) continue;
    const Publish& p = publishes[i];
    if (p.kind == Publish::Kind::pwm) {
      type = p.type_byte;
      pin = false;
      layout = true;
    } else if (p.kind == Publish::Kind::pin) {
      pin = true;
      layout = true;
    }
    m.rank[i] = m.order.size();
    m.order.push_back(i);
    m.type_byte.push_back(type);
    m.pin_layout.push_back(pin);
    m.has_layout.push_back(layout);
    m.at.push_back(p.at);
  }
  m.next_at.assign(m.at.begin() + (m.at.empty() ? 0 : 1), m.at.end());
  m.next_at.push_back(never);
  return m;
}

// --- the checks --------------------------------------------------------------

class Checker {
 public:
  Checker(const Snapshot& record, const std::vector<TraceLine>& trace, double horizon)
      : record_(record),
        events_(wire_events(record.tokens)),
        horizon_(horizon),
        matcher_(record.publishes),
        read_backs_(read_backs(trace)) {
    match_events(trace);
    find_exempt_ranges();
  }

  void check_stop_delays(Figures& f) const;
  void check_staleness(Figures& f) const;
  void check_stray_bytes(Figures& f) const;
  void check_stall_states(Figures& f) const;
  void check_retained(Figures& f) const;
  void check_link_returns(Figures& f) const;
  std::size_t read_back_count() const { return read_backs_.size(); }

  std::size_t accepted_by_trace_only = 0;
  std::vector<bool> accepted;  // per publish
  Model model;

 private:
  void match_events(const std::vector<TraceLine>& trace);
  void find_exempt_ranges();
  bool in_stall_shadow(double at) const;
  void check_stop_delay(std::size_t r, std::size_t j, Figures& f) const;
  bool stale(const WireEvent& event, std::size_t index, std::string& why) const;
  // Whether the daemon took frames off the FIFO that were written between
  // `from` and `to`.
  bool read_back_between(double from, double to) const;
  // The first event after the filler of `stall`, once it has come.
  std::optional<std::size_t> drained_at(const Episode& stall) const;
  void check_stall_state(std::size_t drained, Figures& f) const;
  bool held_back_by_link(double at) const;
  void check_held_back(Figures& f) const;

  const Snapshot& record_;
  std::vector<WireEvent> events_;
  double horizon_;
  Matcher matcher_;
  std::vector<double> read_backs_;
  std::vector<std::optional<std::size_t>> event_publish_;  // per event
  std::vector<bool> exempt_;                               // per event
};

void Checker::match_events(const std::vector<TraceLine>& trace) {
  accepted.assign(record_.publishes.size(), false);
  event_publish_.assign(events_.size(), std::nullopt);
  for (std::size_t e = 0; e < events_.size(); ++e) {
    const WireEvent& event = events_[e];
    if (event.kind == WireEvent::Kind::command) event_publish_[e] = matcher_.frame(event.frame, event.at);
    if (event.kind == WireEvent::Kind::disconnect) event_publish_[e] = matcher_.disconnect(event.at);
    if (event_publish_[e]) accepted[*event_publish_[e]] = true;
  }
  for (const TracedCommand& traced : traced_commands(trace)) {
    const std::optional<std::size_t> i =
        traced.disconnect ? matcher_.disconnect(traced.at) : matcher_.frame(traced.frame, traced.at);
    if (i && !accepted[*i]) {
      accepted[*i] = true;
      ++accepted_by_trace_only;
    }
  }
  model = build_model(record_.publishes, accepted);
}

std::optional<std::size_t> Checker::drained_at(const Episode& stall) const {
  if (stall.end == never) return std::nullopt;
  std::optional<std::size_t> last_filler;
  for (std::size_t e = 0; e < events_.size() && events_[e].at <= stall.end + filler_arrival; ++e)
    if (events_[e].at >= stall.start && events_[e].kind == WireEvent::Kind::filler) last_filler = e;
  if (!last_filler || *last_filler + 1 >= events_.size()) return std::nullopt;
  return *last_filler + 1;
}

bool Checker::held_back_by_link(double at) const {
  return std::any_of(record_.episodes.begin(), record_.episodes.end(), [at](const Episode& e) {
    return on_car_link(e.fault) && at >= e.start && at <= e.end + held_back_window;
  });
}

void Checker::find_exempt_ranges() {
  exempt_.assign(events_.size(), false);
  for (const Episode& stall : record_.episodes) {
    if (stall.fault != Fault::control_stall) continue;
    // Everything read from the stall's start to the last of its filler,
    // and the current state written once that had been read.
    const auto first =
        std::find_if(events_.begin(), events_.end(), [&](const WireEvent& e) { return e.at >= stall.start; });
    if (first == events_.end()) continue;
    std::size_t end = events_.size();
    if (stall.end != never) {
      const std::optional<std::size_t> drained = drained_at(stall);
      end = static_cast<std::size_t>(first - events_.begin());
      if (drained) {
        end = *drained;
        while (end < events_.size() && events_[end].at <= events_[*drained].at + state_spread) ++end;
      } else if (horizon_ <= stall.end + filler_arrival) {
        end = events_.size();
      }
    }
    for (auto e = static_cast<std::size_t>(first - events_.begin()); e < end; ++e) exempt_[e] = true;
  }
}

bool Checker::read_back_between(double from, double to) const {
  return std::any_of(read_backs_.begin(), read_backs_.end(),
                     [&](double at) { return at >= from && at - read_back_lead <= to; });
}

bool Checker::in_stall_shadow(double at) const {
  return std::any_of(record_.episodes.begin(), record_.episodes.end(), [at](const Episode& e) {
    return e.fault == Fault::control_stall && at >= e.start - shadow_before_stall && at <= e.end + shadow_after_stall;
  });
}

void Checker::check_stop_delays(Figures& f) const {
  std::vector<bool> seen(record_.publishes.size(), false);
  for (std::size_t r = 0; r < events_.size(); ++r) {
    if (!event_publish_[r]) continue;
    const std::size_t i = *event_publish_[r];
    const WireEvent& ref = events_[r];
    // Only a command's first frame, soon after its publish, shows when the
    // daemon took it and reset the watchdog: a frame sent again as the
    // current state after a stall, or one that came late, does not (the
    // staleness check judges those).
    const bool prompt = !seen[i] && ref.at - record_.publishes[i].at <= stale_after;
    seen[i] = true;
    if (!prompt || ref.at > horizon_ - trip_latest - trip_tolerance - 0.1 || in_stall_shadow(ref.at) ||
        read_back_between(ref.at, ref.at + trip_latest + trip_tolerance + 0.1))
      continue;
    check_stop_delay(r, model.rank.at(i), f);
  }
}

void Checker::check_stop_delay(std::size_t r, std::size_t j, Figures& f) const {
  const WireEvent& ref = events_[r];
  const std::string what = ref.kind == WireEvent::Kind::command ? ref.frame : "the frames of code 0";
  // The first stop burst before the next command's frame.
  std::optional<std::size_t> burst;
  double next = horizon_;
  for (std::size_t e = r + 1; e < events_.size(); ++e) {
    // The state after a stall holds the stops of an earlier trip, if any.
    if (exempt_[e]) continue;
    if (events_[e].kind == WireEvent::Kind::command || events_[e].kind == WireEvent::Kind::disconnect) {
      next = events_[e].at;
      break;
    }
    if (events_[e].kind == WireEvent::Kind::stop) {
      burst = e;
      break;
    }
  }
  if (!model.trips(j)) {
    if (burst)
      f.findings.push_back(
          {"stop delay", events_[*burst].at,
           "a stop burst under PWM type 3, " + format("%.3f s", events_[*burst].at - ref.at) + " after " + what});
    return;
  }
  if (!burst) {
    if (next - ref.at > trip_latest + trip_tolerance)
      f.findings.push_back(
          {"stop delay", ref.at, "no stop burst in the " + format("%.2f s", next - ref.at) + " after " + what});
    return;
  }
  const double delay = events_[*burst].at - ref.at;
  ++f.bursts_checked;
  f.delay_min = std::min(f.delay_min, delay);
  f.delay_max = std::max(f.delay_max, delay);
  const double deviation = std::max({0.0, trip_earliest - delay, delay - trip_latest});
  f.worst_deviation = std::max(f.worst_deviation, deviation);
  if (deviation > trip_tolerance)
    f.findings.push_back({"stop delay", ref.at, "first stop burst " + format("%.3f s", delay) + " after " + what});
  const std::uint8_t layout = model.pin_layout[j] ? 0xEE : static_cast<std::uint8_t>(model.type_byte[j]);
  if (events_[*burst].second != layout)
    f.findings.push_back({"stop delay", events_[*burst].at, "a stop burst in another layout after " + what});
}

bool Checker::stale(const WireEvent& event, std::size_t index, std::string& why) const {
  if (event.kind == WireEvent::Kind::command || event.kind == WireEvent::Kind::disconnect) {
    if (!event_publish_[index]) return false;
    const double late = event.at - model.superseded(model.rank.at(*event_publish_[index]));
    why = (event.kind == WireEvent::Kind::command ? event.frame : std::string("code 0")) + " arrived " +
          format("%.3f s", late) + " after it was superseded";
    return late > stale_after;
  }
  // A stop burst is current while the watchdog may have tripped: after the
  // trip of the last command published 2 s before it, and no later than
  // 200 ms after the next command.
  const std::optional<std::size_t> j = model.last_before(event.at - trip_earliest);
  if (!j) {
    why = "a stop frame before any command could have tripped the watchdog";
    return true;
  }
  if (!model.trips(*j)) {
    why = "a stop frame " + format("%.3f s", event.at - model.at[*j]) +
          " after a command under which the watchdog does not trip (PWM type 3)";
    return true;
  }
  const double late = event.at - model.next_at[*j];
  why = "a stop frame arrived " + format("%.3f s", late) + " after the next command was published";
  return late > stale_after;
}

void Checker::check_staleness(Figures& f) const {
  for (std::size_t e = 0; e < events_.size(); ++e) {
    const WireEvent& event = events_[e];
    if (exempt_[e] || event.kind == WireEvent::Kind::filler || event.kind == WireEvent::Kind::stray ||
        held_back_by_link(event.at))
      continue;
    std::string why;
    if (!stale(event, e, why)) continue;
    const Episode* fault = last_fault(record_.episodes, event.at);
    const bool control = fault && fault->fault == Fault::control_stall;
    const bool out = fault && fault->fault == Fault::stdout_stall;
    ++(control ? f.stale_after_control_stall : out ? f.stale_after_stdout_stall : f.stale_elsewhere);
    f.findings.push_back({"stale frames", event.at, why});
  }
}

void Checker::check_stray_bytes(Figures& f) const {
  for (std::size_t e = 0; e < events_.size(); ++e) {
    const WireEvent& event = events_[e];
    if (event.kind == WireEvent::Kind::filler) f.filler_bytes += event.bytes;
    if (exempt_[e]) continue;
    if (event.kind == WireEvent::Kind::stray && !read_back_between(event.at - read_back_lead, event.at)) {
      f.stray_bytes += event.bytes;
      f.findings.push_back(
          {"unexpected bytes", event.at, format("%.0f bytes that make no frame", double(event.bytes))});
    }
    if (event.kind == WireEvent::Kind::command && !event_publish_[e]) {
      ++f.unknown_frames;
      f.findings.push_back({"unexpected bytes", event.at, "a frame no command asked for: " + event.frame});
    }
  }
}

// A channel as the board tells frames apart: the two address bytes, as
// hex text ("01 02", "EE 07").
std::string channel_text(const std::string& frame_hex) { return frame_hex.substr(3, 5); }

std::string stop_channel_text(std::uint8_t second, int channel) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%02X %02X", unsigned{second}, static_cast<unsigned>(channel));
  return text.data();
}

void Checker::check_stall_states(Figures& f) const {
  for (const Episode& stall : record_.episodes) {
    if (stall.fault != Fault::control_stall) continue;
    const std::optional<std::size_t> drained = drained_at(stall);
    if (!drained || events_[*drained].at + state_window > horizon_) continue;
    const double at = events_[*drained].at;
    if (read_back_between(stall.start, at + state_window)) continue;
    check_stall_state(*drained, f);
  }
}

void Checker::check_stall_state(std::size_t drained, Figures& f) const {
  const double at = events_[drained].at;
  const std::optional<std::size_t> last = model.last_before(at - state_in_flight);
  if (!last) return;
  // The watchdog trips 2.0 to 2.1 s after the last command; close to that
  // the state may be either.
  const double since = at - model.at[*last];
  if (model.trips(*last) && std::abs(since - (trip_earliest + trip_latest) / 2) < trip_doubt) return;
  ++f.stalls_judged;
  const bool tripped = model.trips(*last) && since > trip_latest;
  const WireEvent::Kind first = events_[drained].kind;
  if (tripped && first != WireEvent::Kind::stop && first != WireEvent::Kind::stop_part &&
      first != WireEvent::Kind::disconnect)
    f.findings.push_back(
        {"stall state", at, "the watchdog had tripped, but the first frame after the stall is no stop"});
  // The latest command of each channel since the last code 0: what the
  // board must hold once the state is through.
  std::map<std::string, std::size_t> latest;  // channel -> position in the model
  for (std::size_t j = 0; j <= *last; ++j) {
    const Publish& p = record_.publishes[model.order[j]];
    if (p.kind == Publish::Kind::disconnect) latest.clear();
    if (p.kind == Publish::Kind::pwm || p.kind == Publish::Kind::pin) latest[channel_text(p.frame)] = j;
    // A trip, or one that may have come, stops the channels of its burst.
    if (model.trips(j) && std::min(model.next_at[j], at) > model.at[j] + trip_earliest - trip_doubt) {
      const std::uint8_t layout = model.pin_layout[j] ? 0xEE : static_cast<std::uint8_t>(model.type_byte[j]);
      for (int c = 1; c <= 5; ++c) latest.erase(stop_channel_text(layout, c));
    }
  }
  // The state itself: no drive once the watchdog has tripped, and no frame
  // older than its channel's latest command.
  for (std::size_t e = drained; e < events_.size() && events_[e].at <= at + state_spread; ++e) {
    if (events_[e].kind != WireEvent::Kind::command || !event_publish_[e]) continue;
    const std::size_t j = model.rank.at(*event_publish_[e]);
    if (model.at[j] > at - state_in_flight) continue;
    const auto newest = latest.find(channel_text(events_[e].frame));
    if (tripped || (newest != latest.end() && newest->second > j))
      f.findings.push_back({"stall state", events_[e].at,
                            events_[e].frame + (tripped ? " after the stall, though the watchdog had tripped"
                                                        : " after the stall, though its channel had a newer command")});
  }
  if (tripped) return;
  // What the board holds per channel, from everything it read.
  std::map<std::string, std::size_t> board;  // channel -> event
  for (std::size_t e = 0; e < events_.size() && events_[e].at <= at + state_window; ++e) {
    const WireEvent& event = events_[e];
    if (event.kind == WireEvent::Kind::command || event.kind == WireEvent::Kind::stop_part) {
      board[channel_text(event.frame)] = e;
    } else if (event.kind == WireEvent::Kind::stop || event.kind == WireEvent::Kind::disconnect) {
      for (int c = 1; c <= (event.kind == WireEvent::Kind::stop ? 5 : 4); ++c)
        board[stop_channel_text(event.second, c)] = e;
    }
  }
  for (const auto& [channel, j] : latest) {
    ++f.stall_channels_judged;
    const auto held = board.find(channel);
    const std::optional<std::size_t> held_publish = held == board.end() ? std::nullopt : event_publish_[held->second];
    // Its latest command, or one published after it.
    if (held_publish && events_[held->second].kind == WireEvent::Kind::command && model.rank.at(*held_publish) >= j)
      continue;
    const std::string had = held == board.end()                                      ? "nothing"
                            : events_[held->second].kind == WireEvent::Kind::command ? events_[held->second].frame
                                                                                     : std::string("a stop");
    f.findings.push_back({"stall state", at,
                          "channel " + channel + " holds " + had + " after the stall, not the latest command " +
                              record_.publishes[model.order[j]].frame + format(" of %.3f s", model.at[j])});
  }
}

void Checker::check_retained(Figures& f) const {
  std::map<std::size_t, std::size_t> frames;  // publish -> frames seen
  for (std::size_t e = 0; e < events_.size(); ++e) {
    // The state written after a stall holds each channel's latest frame,
    // whichever command it came from.
    if (events_[e].kind != WireEvent::Kind::command || !event_publish_[e] || exempt_[e]) continue;
    const std::size_t i = *event_publish_[e];
    if (!record_.publishes[i].retained) continue;
    ++f.retained_frames;
    // Delivered live, the broker clears the flag: the daemon cannot tell
    // it from any command, and takes it once, at once.
    const bool live = ++frames[i] == 1 && events_[e].at - record_.publishes[i].at <= stale_after;
    if (!live)
      f.findings.push_back({"retained command", events_[e].at,
                            "the retained command " + events_[e].frame + " reached the board " +
                                format("%.3f s", events_[e].at - record_.publishes[i].at) + " after it was published"});
  }
}

void Checker::check_held_back(Figures& f) const {
  // When each accepted motion command had a newer one on its channel.
  std::vector<double> newer_on_channel(model.order.size(), never);
  std::map<std::string, std::size_t> last;  // channel -> position in the model
  for (std::size_t j = 0; j < model.order.size(); ++j) {
    const Publish& p = record_.publishes[model.order[j]];
    if (p.kind != Publish::Kind::pwm && p.kind != Publish::Kind::pin) continue;
    const auto [it, fresh] = last.try_emplace(channel_text(p.frame), j);
    if (!fresh) {
      newer_on_channel[it->second] = p.at;
      it->second = j;
    }
  }
  for (std::size_t e = 0; e < events_.size(); ++e) {
    const WireEvent& event = events_[e];
    if (event.kind != WireEvent::Kind::command || !event_publish_[e] || !held_back_by_link(event.at)) continue;
    const double late = event.at - newer_on_channel[model.rank.at(*event_publish_[e])];
    if (late > superseded_on_channel)
      f.findings.push_back(
          {"link return", event.at,
           event.frame + " arrived " + format("%.3f s", late) + " after a newer command for its channel"});
  }
}

void Checker::check_link_returns(Figures& f) const {
  check_held_back(f);
  const std::vector<Episode>& episodes = record_.episodes;
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    const Episode& e = episodes[i];
    if (!on_car_link(e.fault) || e.end == never || horizon_ < e.end + drive_again_limit + 1) continue;
    // Up to the next fault, which may part them again.
    const double until = i + 1 < episodes.size() ? episodes[i + 1].start : horizon_ - 1;
    double lost_last = 0;
    for (std::size_t p = 0; p < record_.publishes.size(); ++p) {
      const double at = record_.publishes[p].at;
      if (at >= e.end && at <= until && !accepted[p]) lost_last = std::max(lost_last, at - e.end);
    }
    ++f.link_returns;
    f.link_worst_return = std::max(f.link_worst_return, lost_last);
    if (lost_last > drive_again_limit)
      f.findings.push_back({"link return", e.end,
                            "a command published " + format("%.1f s", lost_last) + " after the " +
                                std::string(fault_name(e.fault)) + " ended was never taken"});
  }
}

// How often a port reopened with the daemon's back-off, first step
// `backoff_first` doubling to `backoff_longest`, is opened in `seconds`.
std::size_t reopenings(double seconds) {
  std::size_t n = 1;
  for (double t = 0, step = backoff_first; t + step <= seconds; t += step, step = std::min(2 * step, backoff_longest))
    ++n;
  return n;
}

void check_reader_at_eof(const Snapshot& record, const std::vector<TraceLine>& errors, Figures& f) {
  for (const Episode& e : record.episodes) {
    if (e.fault != Fault::gps_dead || e.end == never) continue;
    const double lasted = e.end - e.start;
    const double share = e.cpu_seconds / lasted;
    f.reader_worst_cpu = std::max(f.reader_worst_cpu, share);
    if (share > reader_cpu_limit)
      f.findings.push_back(
          {"reader at EOF", e.end,
           format("the daemon used %.0f %% of a core while its GPS port read end-of-file", share * 100)});
    std::size_t lost = 0;
    std::size_t back = 0;
    for (const TraceLine& line : errors) {
      if (line.at < e.start || line.at > e.end) continue;
      lost += line.text.starts_with("GPS port lost") ? 1 : 0;
      back += line.text.starts_with("GPS port back") ? 1 : 0;
    }
    f.reader_worst_losses = std::max(f.reader_worst_losses, lost);
    // One more for the hang-up of the receiver that came before.
    const std::size_t bound = reopenings(lasted) + 1;
    if (lost > bound || back > bound)
      f.findings.push_back({"reader at EOF", e.end,
                            format("%.0f \"GPS port lost\" lines", double(lost)) +
                                format(" and %.0f \"GPS port back\" lines", double(back)) +
                                format(" in %.1f s of a port at end-of-file", lasted)});
  }
}

// Seconds the broker was down between `from` and `to`.
double broker_downtime(const std::vector<Episode>& episodes, double from, double to) {
  double down = 0;
  for (const Episode& e : episodes)
    if (parts_from_broker(e.fault)) down += std::max(0.0, std::min(to, e.end) - std::max(from, e.start));
  return down;
}

bool takes_gps_port(Fault fault) { return fault == Fault::gps_hangup || fault == Fault::gps_dead; }

void check_gps_returns(const Snapshot& record, const std::vector<StatusMessage>& statuses, double horizon, Figures& f) {
  for (std::size_t i = 0; i < record.episodes.size(); ++i) {
    const Episode& e = record.episodes[i];
    if (!takes_gps_port(e.fault) || e.end == never) continue;
    // The next fault that takes the receiver away again ends the wait.
    double taken_again = never;
    for (std::size_t k = i + 1; k < record.episodes.size() && taken_again == never; ++k)
      if (takes_gps_port(record.episodes[k].fault)) taken_again = record.episodes[k].start;
    const std::string wanted = "\"N\":\"" + e.gps_latitude + "\"";
    const auto seen = std::find_if(statuses.begin(), statuses.end(), [&](const StatusMessage& s) {
      return s.at >= e.end && s.payload.find(wanted) != std::string::npos;
    });
    const double limit = gps_return_limit + broker_downtime(record.episodes, e.end, e.end + gps_return_limit);
    if (seen != statuses.end() && seen->at - e.end <= limit) {
      ++f.gps_returns;
      ++f.gps_fixes_seen;
      f.gps_worst_delay = std::max(f.gps_worst_delay, seen->at - e.end);
    } else if (horizon - e.end > limit && taken_again - e.end > limit) {
      ++f.gps_returns;
      f.findings.push_back(
          {"GPS return", e.end,
           "the fix sent after the receiver came back is in no status document " + format("%.0f s", limit) + " later"});
    }
  }
}

bool broker_was_down(const std::vector<Episode>& episodes, double from, double to) {
  return std::any_of(episodes.begin(), episodes.end(), [&](const Episode& e) {
    return parts_from_broker(e.fault) && e.start <= to && e.end + reconnection >= from;
  });
}

void check_status_flow(const Snapshot& record, const std::vector<StatusMessage>& statuses, double horizon, Figures& f) {
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const double from = statuses[i].at;
    const double to = i + 1 < statuses.size() ? statuses[i + 1].at : horizon;
    f.longest_status_gap = std::max(f.longest_status_gap, to - from);
    if (to - from > status_gap_limit && !broker_was_down(record.episodes, from, to))
      f.findings.push_back({"status flow", from, "no status document for " + format("%.1f s", to - from)});
  }
}

}  // namespace

Figures run_checks(const Snapshot& record, const DaemonOutput& output, double horizon) {
  Figures f;
  const Checker checker(record, output.trace, horizon);
  f.accepted = checker.model.order.size();
  f.accepted_by_trace_only = checker.accepted_by_trace_only;
  f.read_backs = checker.read_back_count();
  for (std::size_t i = 0; i < record.publishes.size(); ++i) {
    // A command just published may still be on its way.
    if (checker.accepted[i] || record.publishes[i].at > horizon - 1) continue;
    const Episode* fault = last_fault(record.episodes, record.publishes[i].at);
    ++f.not_accepted[fault ? static_cast<std::size_t>(fault->fault) + 1 : 0];
  }
  checker.check_stop_delays(f);
  checker.check_staleness(f);
  checker.check_stray_bytes(f);
  checker.check_stall_states(f);
  checker.check_retained(f);
  checker.check_link_returns(f);
  check_reader_at_eof(record, output.errors, f);
  check_gps_returns(record, output.statuses, horizon, f);
  check_status_flow(record, output.statuses, horizon, f);
  for (Finding& finding : f.findings)
    if (const Episode* fault = last_fault(record.episodes, finding.at))
      finding.text += " (last fault: " + std::string(fault_name(fault->fault)) + ")";
  return f;
}

}  // namespace soak
