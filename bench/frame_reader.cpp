#include "frame_reader.h"

#include <algorithm>

FrameReader::FrameReader(testkit::Pty& pty) {
  frames_.reserve(1 << 16);
  pty.start_capture([this](std::string_view bytes, testkit::Clock::time_point when) { feed(bytes, when); });
}

std::vector<FrameRecord> FrameReader::take() {
  std::vector<FrameRecord> out;
  out.reserve(1 << 16);
  std::lock_guard lock(mutex_);
  out.swap(frames_);
  pending_ = 0;
  torn_ = 0;
  return out;
}

void FrameReader::feed(std::string_view bytes, testkit::Clock::time_point when) {
  // steady_clock is CLOCK_MONOTONIC, the bench's clock. The splitter keeps
  // times as doubles: nanoseconds stay exact for the first 104 days of
  // uptime and within a few nanoseconds after.
  const Nanos at = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  bytes_ += bytes.size();
  const std::vector<testkit::Token> tokens = splitter_.feed(bytes, static_cast<double>(at));
  std::lock_guard lock(mutex_);
  for (const testkit::Token& token : tokens) {
    if (token.kind == testkit::Token::Kind::garbage) {
      ++torn_;
      continue;
    }
    FrameRecord record;
    std::copy(token.bytes.begin(), token.bytes.end(), record.bytes.begin());
    record.at = static_cast<Nanos>(token.end);
    frames_.push_back(record);
    ++pending_;
  }
}
