#include "child_process.h"

#include "output.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

// The children's environment: the daemon's own, with DISPLAY replaced. Built
// per launch, so the daemon never changes its own environment while other
// threads may read it.
std::vector<std::string> child_environment(const std::string& display) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "DISPLAY=", 8) != 0) env.emplace_back(*entry);
  }
  env.push_back("DISPLAY=" + display);
  return env;
}

// A zero-terminated pointer array over `words`, for posix_spawn.
std::vector<char*> c_array(std::vector<std::string>& words) {
  std::vector<char*> array;
  array.reserve(words.size() + 1);
  for (std::string& word : words) array.push_back(word.data());
  array.push_back(nullptr);
  return array;
}

// The children's signal state: every signal at its default action, none
// blocked, and for ChildGroup::own a process group of its own.
struct SpawnAttributes {
  posix_spawnattr_t attributes{};
  int error = 0;

  explicit SpawnAttributes(ChildGroup group) : error(posix_spawnattr_init(&attributes)) {
    if (error != 0) return;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    const int flags =
        POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | (group == ChildGroup::own ? POSIX_SPAWN_SETPGROUP : 0);
    error = posix_spawnattr_setflags(&attributes, static_cast<short>(flags));
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    // Process group 0: the child's own ID.
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

pid_t start_child(std::vector<std::string> argv, const std::string& display, ChildGroup group) {
  std::vector<std::string> env = child_environment(display);
  std::vector<char*> c_argv = c_array(argv);
  std::vector<char*> c_env = c_array(env);
  // The child gets the standard streams only. libmosquitto opens the broker
  // connection and its wake-up socket pair without close-on-exec, and a
  // browser that kept them would hold the connection open after the daemon
  // has left it.
  SpawnAttributes attributes(group);
  posix_spawn_file_actions_t actions;
  int error = attributes.error;
  if (error == 0) error = posix_spawn_file_actions_init(&actions);
  pid_t child = -1;
  if (error == 0) {
    error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (error == 0)
      error = posix_spawnp(&child, c_argv[0], &actions, &attributes.attributes, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  if (error != 0) {
    report({"start ", argv[0], ": ", ErrorText(error)});
    return -1;
  }
  return child;
}

void reap_child(pid_t child) {
  if (child < 0) return;
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}
