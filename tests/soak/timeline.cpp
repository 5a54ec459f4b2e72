#include "timeline.h"

namespace soak {

std::string_view fault_name(Fault fault) {
  switch (fault) {
    case Fault::broker_kill:
      return "broker SIGKILL";
    case Fault::broker_term:
      return "broker SIGTERM";
    case Fault::control_stall:
      return "control-port stall";
    case Fault::stdout_stall:
      return "stdout stall";
    case Fault::gps_hangup:
      return "GPS hang-up";
    case Fault::oversized:
      return "oversized publish";
    case Fault::malformed:
      return "malformed publishes";
    case Fault::flood:
      return "command flood";
  }
  return "?";
}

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
  const double at = now();
  const std::lock_guard lock(mutex_);
  record_.episodes.at(index).end = at;
}

Snapshot Timeline::snapshot() const {
  const std::lock_guard lock(mutex_);
  return record_;
}

}  // namespace soak
