/*
 * Turns each failure into a std::runtime_error, adding the errno text for system calls.
 */
#include "testkit/error.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testkit {

void fail(const std::string& what) { throw std::runtime_error(what); }

void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

}  // namespace testkit
