/*
 * Creates a raw pseudo-terminal pair with a non-blocking master, and manages a symbolic link to a
 * terminal. open_pty fills a Pty step by step and, on failure, reports errno and closes what it
 * had opened. make_link publishes a target under a chosen path, and remove_link takes the link
 * away if it still has that target.
 */
#include "pty_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

void report(const char* what, const std::string& path) {
  std::fprintf(stderr, "dunecrawl-sim: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
}

// The target of a symbolic link; empty when `path` is none.
std::string link_target(const std::string& path) {
  std::array<char, 4096> buffer{};
  const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

// pty.secondary must be negative on entry: an early failure calls close_pty, which closes any
// descriptor that is not negative. Errors are reported before closing because close may change
// errno.
bool open_pty(Pty& pty) {
  pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.master < 0) {
    report("open", "/dev/ptmx");
    return false;
  }
  std::array<char, 128> name{};
  if (grantpt(pty.master) != 0 || unlockpt(pty.master) != 0 || ptsname_r(pty.master, name.data(), name.size()) != 0) {
    report("unlock", "/dev/ptmx");
    close_pty(pty);
    return false;
  }
  pty.name = name.data();
  const int flags = fcntl(pty.master, F_GETFL);
  if (flags < 0 || fcntl(pty.master, F_SETFL, flags | O_NONBLOCK) != 0) {
    report("make non-blocking", pty.name);
    close_pty(pty);
    return false;
  }
  // Held open so that a daemon closing its own end does not hang up the master.
  pty.secondary = open(pty.name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (pty.secondary < 0 || tcgetattr(pty.secondary, &tio) != 0) {
    report("open", pty.name);
    close_pty(pty);
    return false;
  }
  // Raw mode turns off echo, line editing and newline translation, so binary bytes pass unchanged.
  cfmakeraw(&tio);
  cfsetspeed(&tio, B9600);
  tio.c_cflag |= CLOCAL | CREAD;
  if (tcsetattr(pty.secondary, TCSANOW, &tio) != 0) {
    report("set raw mode on", pty.name);
    close_pty(pty);
    return false;
  }
  return true;
}

void close_pty(Pty& pty) {
  if (pty.secondary >= 0) close(pty.secondary);
  if (pty.master >= 0) close(pty.master);
  pty.secondary = pty.master = -1;
}

bool make_link(const std::string& link, const std::string& target) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling link still counts as one and is replaced.
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    std::fprintf(stderr, "dunecrawl-sim: %s exists and is not a symbolic link; not replacing it\n", link.c_str());
    return false;
  }
  // Made under a temporary name and renamed over the old link, so the path
  // never points nowhere while a daemon may be opening it.
  const std::string fresh = link + ".new." + std::to_string(getpid());
  unlink(fresh.c_str());
  if (symlink(target.c_str(), fresh.c_str()) != 0) {
    report("make link", fresh);
    return false;
  }
  if (rename(fresh.c_str(), link.c_str()) != 0) {
    report("make link", link);
    unlink(fresh.c_str());
    return false;
  }
  return true;
}

void remove_link(const std::string& link, const std::string& target) {
  // A link that now points elsewhere, say to another run's terminal, is left in place.
  if (link_target(link) != target) return;
  if (unlink(link.c_str()) != 0) report("remove link", link);
}

}  // namespace sim
