/*
 * Merges what several threads see during a run into one record on one clock, and groups the faults
 * by what they cut off. An episode is appended while its end is still open; the index handed back
 * then lets the caller close it and add its CPU time, which works because the list only grows. The
 * checks work on a copy of the record, so they never read it while it changes.
 */
#include "timeline.h"

#include <array>

namespace soak {

std::string_view fault_name(Fault fault) {
  // In the order of the enumeration.
  constexpr std::array<std::string_view, fault_kinds> names = {
      "broker SIGKILL",   "broker SIGTERM",    "control-port stall",  "stdout stall",
      "GPS hang-up",      "oversized publish", "malformed publishes", "command flood",
      "retained command", "GPS port at EOF",   "car link dropout",    "car address change"};
  // at() throws for a value past the table instead of reading beyond it.
  return names.at(static_cast<std::size_t>(fault));
}

bool stops_broker(Fault fault) {
  return fault == Fault::broker_kill || fault == Fault::broker_term || fault == Fault::retained;
}

bool on_car_link(Fault fault) { return fault == Fault::car_dropout || fault == Fault::address_change; }

bool parts_from_broker(Fault fault) { return stops_broker(fault) || on_car_link(fault); }

void Timeline::add_publish(Publish publish) {
  const std::lock_guard lock(mutex_);
  record_.publishes.push_back(std::move(publish));
}

void Timeline::add_bytes(std::string_view bytes, testkit::Clock::time_point when) {
  const double at = seconds(when);
  const std::lock_guard lock(mutex_);
  for (testkit::Token& token : splitter_.feed(bytes, at)) record_.tokens.push_back(std::move(token));
}

std::size_t Timeline::begin_episode(Episode episode) {
  const std::lock_guard lock(mutex_);
  record_.episodes.push_back(std::move(episode));
  return record_.episodes.size() - 1;
}

void Timeline::end_episode(std::size_t index) {
  // Read before the lock is taken, so that waiting for the mutex does not lengthen the episode.
  const double at = now();
  const std::lock_guard lock(mutex_);
  record_.episodes.at(index).end = at;
}

void Timeline::set_cpu_seconds(std::size_t index, double seconds) {
  const std::lock_guard lock(mutex_);
  record_.episodes.at(index).cpu_seconds = seconds;
}

Snapshot Timeline::snapshot() const {
  const std::lock_guard lock(mutex_);
  return record_;
}

}  // namespace soak
