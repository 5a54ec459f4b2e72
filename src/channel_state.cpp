#include "channel_state.h"

#include <algorithm>
#include <tuple>

Channel channel_of(const Frame& frame) { return {frame[1], frame[2]}; }

ChannelStates::Entry& ChannelStates::place_for(const Channel& channel) {
  const auto begin = entries_.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(count_);
  if (const auto found = std::find_if(begin, end, [&](const Entry& e) { return channel_of(e.frame) == channel; });
      found != end)
    return *found;
  if (count_ < capacity) return entries_[count_++];
  // The one to lose is the one the board can best do without: a drive that
  // went out before a stop that did, anything sent before anything unsent,
  // and the oldest of those.
  const auto given_way = [](const Entry& e) { return std::tuple(e.unsent, e.kind == FrameKind::stop, e.order); };
  return *std::min_element(begin, end, [&](const Entry& a, const Entry& b) { return given_way(a) < given_way(b); });
}

bool ChannelStates::record(const Frame& frame, FrameKind kind) {
  Entry& entry = place_for(channel_of(frame));
  const bool replaced_unsent_drive =
      entry.unsent && entry.kind == FrameKind::drive && channel_of(entry.frame) == channel_of(frame);
  entry = Entry{frame, kind, true, ++recorded_};
  return replaced_unsent_drive;
}

template <typename Take>
std::size_t ChannelStates::append_in_order(Bytes& out, std::size_t size, Take take) const {
  std::array<const Entry*, capacity> chosen{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < count_; ++i)
    if (take(entries_[i])) chosen[n++] = &entries_[i];
  std::sort(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(n),
            [](const Entry* a, const Entry* b) { return a->order < b->order; });
  for (std::size_t i = 0; i < n; ++i) {
    std::copy(chosen[i]->frame.begin(), chosen[i]->frame.end(), out.begin() + static_cast<std::ptrdiff_t>(size));
    size += chosen[i]->frame.size();
  }
  return size;
}

std::span<const std::uint8_t> ChannelStates::unsent(Bytes& out) const {
  const std::size_t size = append_in_order(out, 0, [](const Entry& e) { return e.unsent; });
  return std::span<const std::uint8_t>(out).first(size);
}

std::span<const std::uint8_t> ChannelStates::whole(Bytes& out, bool drives) const {
  std::size_t size = append_in_order(out, 0, [](const Entry& e) { return e.kind == FrameKind::stop; });
  if (drives) size = append_in_order(out, size, [](const Entry& e) { return e.kind == FrameKind::drive; });
  return std::span<const std::uint8_t>(out).first(size);
}

void ChannelStates::mark_sent() {
  for (std::size_t i = 0; i < count_; ++i) entries_[i].unsent = false;
}

bool ChannelStates::full_of_unsent() const {
  return count_ == capacity && std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.unsent; });
}
