#include "checks.h"

#include "testkit/pty.h"

#include <algorithm>
#include <array>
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
  std::string frame{};      // command: its hex text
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
      : record_(record), events_(wire_events(record.tokens)), horizon_(horizon), matcher_(record.publishes) {
    match_events(trace);
    find_exempt_ranges();
  }

  void check_stop_delays(Figures& f) const;
  void check_staleness(Figures& f) const;
  void check_stray_bytes(Figures& f) const;

  std::size_t accepted_by_trace_only = 0;
  std::vector<bool> accepted;  // per publish
  Model model;

 private:
  void match_events(const std::vector<TraceLine>& trace);
  void find_exempt_ranges();
  bool in_stall_shadow(double at) const;
  void check_stop_delay(std::size_t r, std::size_t j, Figures& f) const;
  bool stale(const WireEvent& event, std::size_t index, std::string& why) const;

  const Snapshot& record_;
  std::vector<WireEvent> events_;
  double horizon_;
  Matcher matcher_;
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

void Checker::find_exempt_ranges() {
  exempt_.assign(events_.size(), false);
  for (const Episode& stall : record_.episodes) {
    if (stall.fault != Fault::control_stall) continue;
    // Everything read from the stall's start to the last of its filler.
    std::optional<std::size_t> first;
    std::optional<std::size_t> last_filler;
    for (std::size_t e = 0; e < events_.size(); ++e) {
      if (events_[e].at < stall.start) continue;
      if (events_[e].at > stall.end + filler_arrival) break;
      if (!first) first = e;
      if (events_[e].kind == WireEvent::Kind::filler) last_filler = e;
    }
    if (!first) continue;
    const std::size_t end = stall.end == never ? events_.size() : (last_filler ? *last_filler + 1 : *first);
    for (std::size_t e = *first; e < end; ++e) exempt_[e] = true;
  }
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
    if (!prompt || ref.at > horizon_ - trip_latest - trip_tolerance - 0.1 || in_stall_shadow(ref.at)) continue;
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
    if (exempt_[e] || event.kind == WireEvent::Kind::filler || event.kind == WireEvent::Kind::stray) continue;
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
    if (event.kind == WireEvent::Kind::stray) {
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

// Seconds the broker was down between `from` and `to`.
double broker_downtime(const std::vector<Episode>& episodes, double from, double to) {
  double down = 0;
  for (const Episode& e : episodes)
    if (e.fault == Fault::broker_kill || e.fault == Fault::broker_term)
      down += std::max(0.0, std::min(to, e.end) - std::max(from, e.start));
  return down;
}

void check_gps_returns(const Snapshot& record, const std::vector<StatusMessage>& statuses, double horizon, Figures& f) {
  for (const Episode& e : record.episodes) {
    if (e.fault != Fault::gps_hangup || e.end == never) continue;
    const std::string wanted = "\"N\":\"" + e.gps_latitude + "\"";
    const auto seen = std::find_if(statuses.begin(), statuses.end(), [&](const StatusMessage& s) {
      return s.at >= e.end && s.payload.find(wanted) != std::string::npos;
    });
    const double limit = gps_return_limit + broker_downtime(record.episodes, e.end, e.end + gps_return_limit);
    if (seen != statuses.end() && seen->at - e.end <= limit) {
      ++f.gps_returns;
      ++f.gps_fixes_seen;
      f.gps_worst_delay = std::max(f.gps_worst_delay, seen->at - e.end);
    } else if (horizon - e.end > limit) {
      ++f.gps_returns;
      f.findings.push_back(
          {"GPS return", e.end,
           "the fix sent after the receiver came back is in no status document " + format("%.0f s", limit) + " later"});
    }
  }
}

bool broker_was_down(const std::vector<Episode>& episodes, double from, double to) {
  return std::any_of(episodes.begin(), episodes.end(), [&](const Episode& e) {
    return (e.fault == Fault::broker_kill || e.fault == Fault::broker_term) && e.start <= to &&
           e.end + reconnection >= from;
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

Figures run_checks(const Snapshot& record, const std::vector<TraceLine>& trace,
                   const std::vector<StatusMessage>& statuses, double horizon) {
  Figures f;
  const Checker checker(record, trace, horizon);
  f.accepted = checker.model.order.size();
  f.accepted_by_trace_only = checker.accepted_by_trace_only;
  for (std::size_t i = 0; i < record.publishes.size(); ++i) {
    // A command just published may still be on its way.
    if (checker.accepted[i] || record.publishes[i].at > horizon - 1) continue;
    const Episode* fault = last_fault(record.episodes, record.publishes[i].at);
    ++f.not_accepted[fault ? static_cast<std::size_t>(fault->fault) + 1 : 0];
  }
  checker.check_stop_delays(f);
  checker.check_staleness(f);
  checker.check_stray_bytes(f);
  check_gps_returns(record, statuses, horizon, f);
  check_status_flow(record, statuses, horizon, f);
  for (Finding& finding : f.findings)
    if (const Episode* fault = last_fault(record.episodes, finding.at))
      finding.text += " (last fault: " + std::string(fault_name(fault->fault)) + ")";
  return f;
}

}  // namespace soak
