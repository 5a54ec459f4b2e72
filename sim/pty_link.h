// Pseudo-terminals that stand in for the board's serial ports, and the
// symbolic links that point the daemon at them.
//
// Each function is the one place that makes its system calls and reports
// their failure on standard error.
//
// Thread safety: none; the simulator uses these from its one thread.
#pragma once

#include <string>

namespace sim {

struct Pty {
  int master = -1;     // our end, non-blocking
  int secondary = -1;  // the daemon's end, held open by us as well
  std::string name;    // path of the daemon's end, e.g. /dev/pts/3
};

// Opens a pseudo-terminal. We keep the daemon's end open ourselves and put
// it in raw 9600 8N1 mode: until the daemon sets its own mode nothing is
// echoed back or translated, and the terminal outlives a daemon that closes
// it and starts again. false after reporting why.
bool open_pty(Pty& pty);
void close_pty(Pty& pty);

// Points `link` at `target`, replacing a symbolic link that an earlier run
// left behind but never any other file. false after reporting why.
bool make_link(const std::string& link, const std::string& target);
// Removes `link` if it still points at `target`.
void remove_link(const std::string& link, const std::string& target);

}  // namespace sim
