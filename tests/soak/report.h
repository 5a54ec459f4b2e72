// The figures of a soak run and its verdict, printed at its end.
#pragma once

#include "soak.h"

namespace soak {

// Prints the figures and one line per check; true when every check passed.
bool print_report(const Options& options, const Result& result);

}  // namespace soak
