#include "output.h"

#include <cstdio>
#include <cstring>

namespace {

// Writes the pieces as one locked run of the stream. A stream that cannot
// be written (a closed pipe, a full disk) has nowhere to report that, so a
// failed write is dropped, as stdio drops it.
void emit(std::FILE* stream, std::initializer_list<std::string_view> pieces, bool line_feed) {
  flockfile(stream);
  for (const std::string_view piece : pieces) std::fwrite(piece.data(), 1, piece.size(), stream);
  if (line_feed) std::fputc('\n', stream);
  funlockfile(stream);
}

}  // namespace

void trace(std::initializer_list<std::string_view> pieces) { emit(stdout, pieces, true); }

void trace_text(std::string_view text) {
  emit(stdout, {text}, false);
  // Without a line feed the line buffer would keep the text back.
  std::fflush(stdout);
}

void report(std::initializer_list<std::string_view> pieces) { emit(stderr, pieces, true); }

void report_error(std::string_view what, int errno_value) { report({what, ": ", ErrorText(errno_value)}); }

// strerror_r, not strerror: the workers report from threads of their own.
// The GNU variant returns the text, which may or may not be the buffer.
ErrorText::ErrorText(int errno_value) : text_(strerror_r(errno_value, buffer_.data(), buffer_.size())) {}
