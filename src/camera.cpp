#include "camera.h"

#include "clock.h"
#include "output.h"
#include "session_link.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

bool is_host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

bool viewer_host_ok(std::string_view host) {
  const std::size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_host_char)) return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = host.substr(colon + 1);
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), is_digit);
}

std::string viewer_url(const CameraSettings& camera) {
  return "https://" + camera.viewer_host + "?dev=" + camera.viewer_device_id;
}

bool viewer_url_ok(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  constexpr std::string_view device = "?dev=";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  const std::size_t query = url.find(device);
  if (query == std::string_view::npos || !viewer_host_ok(url.substr(0, query))) return false;
  // The device ID is the operator's setting; whatever it is, it stays one
  // word of the browser's command line.
  const std::string_view id = url.substr(query + device.size());
  return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c != 0x7F; });
}

std::vector<std::string> viewer_command(const CameraSettings& camera) {
  return viewer_command(camera.browser, viewer_url(camera));
}

std::vector<std::string> viewer_command(std::string_view browser, const std::string& url) {
  // The words as `>>` would read them in the classic locale, without a
  // string stream: the first one would bring in the iostream locale
  // machinery, over half a mebibyte of resident memory for one split.
  constexpr std::string_view blanks = " \t\n\v\f\r";
  std::vector<std::string> words;
  for (std::size_t start = browser.find_first_not_of(blanks); start != std::string_view::npos;) {
    const std::size_t end = browser.find_first_of(blanks, start);
    words.emplace_back(browser.substr(start, end - start));
    start = browser.find_first_not_of(blanks, end);
  }
  words.push_back(url);
  return words;
}

pid_t opencamsh(const CameraSettings& camera) {
  pid_t viewer = -1;
  if (camera.viewer_host.empty()) {
    report({"DUNECRAWL_VIEWER_HOST is not set: no camera viewer is launched"});
  } else if (!viewer_host_ok(camera.viewer_host)) {
    report({"DUNECRAWL_VIEWER_HOST is not a plain host name: no camera viewer is launched"});
  } else if (session_link_active()) {
    session_viewer(viewer_url(camera));
  } else if (camera.browser.empty()) {
    report({"DUNECRAWL_BROWSER is not set: no camera viewer is launched"});
  } else {
    viewer = start_child(viewer_command(camera), camera.display, ChildGroup::daemon);
  }
  trace({"close cam"});
  return viewer;
}

void reap_child(pid_t child) {
  if (child < 0) return;
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void* opensh(void* camera) {
  Delay_Ms(10, 0);
  trace({"open cam"});
  // The viewer runs in the background; this worker stays only to reap it.
  reap_child(opencamsh(*static_cast<const CameraSettings*>(camera)));
  return nullptr;
}
