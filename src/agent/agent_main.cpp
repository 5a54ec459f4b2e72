// dunecrawl-session: the session agent's process entry (session_agent.h).
// Reads its settings from its environment, which the user unit takes from
// the desktop session, and serves the daemon for good.
#include "output.h"
#include "session_agent.h"

#include <cstdlib>
#include <string>

namespace {

// A bad setting: the service manager leaves the agent stopped until it is
// fixed.
constexpr int exit_bad_setting = 2;

}  // namespace

int main() {
  // Static: the atexit flush uses it while std::exit runs.
  static constinit Output output;
  output_install(output);
  output.start(std::getenv("JOURNAL_STREAM"));
  AgentSettings settings;
  std::string error;
  if (!agent_settings_load(
          settings, [](const char* name) { return std::getenv(name); }, error)) {
    report({error});
    std::exit(exit_bad_setting);
  }
  agent_run(settings);
}
