// Whole decimal numbers from text, the one parser of the settings, the
// broker node list, the journal's stream name and the session agent's
// settings: the whole text must be the number, with no sign unless the type
// takes one, no blanks and no base prefix.
//
// Threads: any; shares no state.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

// The number `text` holds; nullopt when it holds anything else or a number
// out of T's range.
template <std::integral T>
std::optional<T> parse_whole_number(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The same, within [low, high].
template <std::integral T>
std::optional<T> parse_whole_number(std::string_view text, T low, T high) {
  const std::optional<T> value = parse_whole_number<T>(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}
