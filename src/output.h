// The output helper: every trace line (standard output) and every error or
// warning line (standard error) of the daemon goes through here, so that how
// a line reaches its stream is decided in one place. A line is handed over
// whole, as pieces of text, and written whole: lines of two threads never
// mix. Today the pieces are written to the stdio stream at once; a bounded,
// non-blocking path (a queue drained by a writer thread of its own) would
// change only output.cpp.
//
// Threads: any. Shares only the two stdio streams, which stdio locks.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string_view>

// One line on standard output: the pieces, then a line feed. A piece may
// hold line feeds of its own; the whole text still goes out as one.
void trace(std::initializer_list<std::string_view> pieces);
// Text on standard output without a line feed, flushed at once.
void trace_text(std::string_view text);

// One line on standard error: the pieces, then a line feed.
void report(std::initializer_list<std::string_view> pieces);
// "what: <reason for errno_value>", the form perror gives.
void report_error(std::string_view what, int errno_value);

// A number as decimal text, for a piece of a line.
class Decimal {
 public:
  template <std::integral T>
  explicit Decimal(T value) {
    length_ =
        static_cast<std::size_t>(std::to_chars(text_.data(), text_.data() + text_.size(), value).ptr - text_.data());
  }
  operator std::string_view() const { return {text_.data(), length_}; }

 private:
  std::array<char, 24> text_{};  // 20 digits and a sign fit
  std::size_t length_ = 0;
};

// The system's text for an errno value, for a piece of a line.
class ErrorText {
 public:
  explicit ErrorText(int errno_value);
  operator std::string_view() const { return text_; }

 private:
  std::array<char, 128> buffer_{};  // the longest glibc message is under 60
  std::string_view text_;
};
