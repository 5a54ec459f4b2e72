// The command line of the bench's programs: each option in turn, and the
// word after an option that takes a value.
//
// Threads: the main thread, while it reads its options. Shares no state.
#pragma once

#include <string>

class Arguments {
 public:
  Arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // Moves to the next option; false past the last.
  bool next();
  const std::string& option() const { return option_; }
  // The word after the option, which it then skips; std::invalid_argument
  // when there is none.
  std::string value();

 private:
  int argc_;
  char** argv_;
  int at_ = 0;
  std::string option_;
};
