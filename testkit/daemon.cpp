/*
 * Prepares a daemon's environment, launches it and reads its captured output. Callers get the
 * environment as a map they can change before starting the daemon with it. The grace wait is
 * reckoned from the time of the first output, and the handler trace filters the same kind of line
 * log.
 */
#include "testkit/daemon.h"

#include "testkit/error.h"

#include <thread>

namespace testkit {

std::filesystem::path built_daemon() { return DUNECRAWLD_PATH; }

std::map<std::string, std::string> daemon_environment(const DaemonLinks& links) {
  std::map<std::string, std::string> env;
  for (const std::string& variable : base_environment()) {
    // Only the first equals sign splits, so A=b=c gives the name A and the value b=c.
    const std::size_t equals = variable.find('=');
    env[variable.substr(0, equals)] = variable.substr(equals + 1);
  }
  env["DUNECRAWL_BROKER_HOST"] = "127.0.0.1";
  env["DUNECRAWL_BROKER_PORT"] = std::to_string(links.broker_port);
  env["DUNECRAWL_BROKER_USER"] = links.user;
  env["DUNECRAWL_BROKER_PASSWORD"] = links.password;
  env["DUNECRAWL_CONTROL_PORT"] = links.control_port;
  env["DUNECRAWL_GPS_PORT"] = links.gps_port;
  return env;
}

std::unique_ptr<Daemon> start_daemon(const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                                     const std::filesystem::path& binary) {
  return std::make_unique<Daemon>(
      SpawnSpec{.argv = with_rig_prefix({binary.string()}), .env = environment_entries(env), .cwd = cwd},
      std::string(grace_mark));
}

Clock::time_point grace_end(Clock::time_point first_output) {
  // First output at 12.9 s floors to 12 and gives 17.05 s: a daemon started in second 12 drops
  // commands through second 16, and the 50 ms are margin.
  const auto start_second = std::chrono::floor<std::chrono::seconds>(first_output.time_since_epoch());
  return Clock::time_point(start_second + 5s + 50ms);
}

void wait_for_grace_end(Clock::time_point first_output) { std::this_thread::sleep_until(grace_end(first_output)); }

void wait_for_grace_end(const LineLog& out, Clock::duration timeout) {
  // The timeout bounds only this wait; the sleep to the end of the grace window comes on top.
  const std::optional<Clock::time_point> first = out.wait_for_first_output(timeout);
  if (!first) {
    fail("the daemon printed nothing on standard output within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s");
  }
  wait_for_grace_end(*first);
}

std::vector<std::string> handler_trace(const LineLog& out, std::size_t from, std::size_t count) {
  std::vector<std::string> trace;
  // A snapshot: nothing here waits for more lines, so fewer than `count` may come back. `from`
  // counts lines of every kind, not just handler lines.
  const std::vector<Line> lines = out.lines();
  for (std::size_t i = from; i < lines.size() && trace.size() < count; ++i) {
    const std::string& text = lines[i].text;
    if (text.starts_with("gtypeTemp:") || text.starts_with("gmodeTemp:") || text.starts_with("gvalTemp:") ||
        text.starts_with("gpinTemp:"))
      trace.push_back(text);
  }
  return trace;
}

}  // namespace testkit
