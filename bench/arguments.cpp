/*
 * Walks argv with one index, starting past the program's name; value() advances it too.
 */
#include "arguments.h"

#include <stdexcept>

bool Arguments::next() {
  if (++at_ >= argc_) return false;
  option_ = argv_[at_];
  return true;
}

std::string Arguments::value() {
  if (at_ + 1 >= argc_) throw std::invalid_argument(option_ + " needs a value");
  return argv_[++at_];
}
