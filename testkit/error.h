// How the rig reports a failure: every part throws std::runtime_error with
// what failed and, for a system call, the reason. A test then fails with
// that text; a tool prints it and exits.
#pragma once

#include <string>

namespace testkit {

[[noreturn]] void fail(const std::string& what);
// `what`, then the text of the current errno.
[[noreturn]] void fail_errno(const std::string& what);

}  // namespace testkit
