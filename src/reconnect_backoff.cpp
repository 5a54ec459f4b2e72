#include "reconnect_backoff.h"

#include <algorithm>
#include <memory>
#include <random>

JitterDraw system_jitter() {
  // One generator for the life of the daemon: its seed is read once, not
  // for every draw.
  auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [generator](std::int64_t most) { return std::uniform_int_distribution<std::int64_t>(0, most)(*generator); };
}

ReconnectBackoff::ReconnectBackoff(BackoffSettings settings, JitterDraw draw)
    : settings_(settings), draw_(std::move(draw)) {}

std::chrono::milliseconds ReconnectBackoff::bound() const {
  if (after_disconnect_) return settings_.base / 2;
  const std::int64_t base = settings_.base.count();
  const std::int64_t cap = settings_.cap.count();
  // The doublings stop once the cap is reached, so the shift stays small.
  return std::chrono::milliseconds(std::min(cap, base << doublings_));
}

std::chrono::milliseconds ReconnectBackoff::next_wait() {
  const std::chrono::milliseconds most = bound();
  if (after_disconnect_) {
    after_disconnect_ = false;
  } else if (most < settings_.cap) {
    ++doublings_;
  }
  return std::chrono::milliseconds(std::clamp<std::int64_t>(draw_(most.count()), 0, most.count()));
}
