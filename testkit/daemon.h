// The daemon as the rig runs it: its environment for a rig's broker and
// terminals, its start under DUNECRAWL_RIG_PREFIX, and what its output says
// about where it is.
//
// Thread safety: as for CapturedProcess.
#pragma once

#include "testkit/clock.h"
#include "testkit/process.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// The running daemon, its output in lines.
using Daemon = CapturedProcess;

// What the daemon prints, without a line break, for a command it drops in
// its start-up grace window.
inline constexpr std::string_view grace_mark = "正在处理过期消息";

// The dunecrawld of this build.
std::filesystem::path built_daemon();

// Where the daemon finds the broker and its serial ports.
struct DaemonLinks {
  int broker_port = 0;
  std::string user;
  std::string password;
  std::string control_port;
  std::string gps_port;
};
// PATH, the sanitizers' options and the DUNECRAWL_ settings for `links`.
std::map<std::string, std::string> daemon_environment(const DaemonLinks& links);

// Starts `binary` (under DUNECRAWL_RIG_PREFIX if set) with exactly `env`.
std::unique_ptr<Daemon> start_daemon(const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                                     const std::filesystem::path& binary = built_daemon());

// The daemon drops commands while its monotonic clock, in whole seconds, is
// at most its start second + 4. It reads that clock before its first
// output, so the start second is at most the second of that output, and
// commands are taken from 5 seconds after that second on.
Clock::time_point grace_end(Clock::time_point first_output);
void wait_for_grace_end(Clock::time_point first_output);
// The same for the daemon whose standard output is `out`, once that has
// shown anything: a daemon's error lines may come first, and are read by a
// thread of their own. Throws when nothing comes within `timeout`.
void wait_for_grace_end(const LineLog& out, Clock::duration timeout = 30s);

// The trace lines of the command handlers from line `from` on, at most
// `count`, without the lines that other threads print in between.
std::vector<std::string> handler_trace(const LineLog& out, std::size_t from, std::size_t count);

}  // namespace testkit
