#include "standard_streams.h"

#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr int exit_no_standard_streams = 1;

bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

}  // namespace

void standard_streams_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (is_open(fd)) continue;
    // Takes the lowest free number, which is `fd`: those below it are open
    // by now. Not close-on-exec: the viewer and the refresh script need them too.
    if (open("/dev/null", O_RDWR | O_NOCTTY) == fd) continue;
    report_error("open /dev/null", errno);
    std::exit(exit_no_standard_streams);
  }
}
