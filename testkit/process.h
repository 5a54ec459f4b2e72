// Child processes of the rig: started with exactly the environment given,
// signalled only by their own process ID, their output split into lines
// with the time each line was read; and what /proc tells about a process.
//
// Thread safety: a Process or CapturedProcess is driven by the thread that
// made it. The output readers of a CapturedProcess run threads of their
// own and only append to its LineLogs, which are safe from any thread.
#pragma once

#include "testkit/clock.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testkit {

// One line of a child's output and when it was read.
struct Line {
  std::string text;
  Clock::time_point time;
};

// The output of one stream, split into lines. Text after the last line feed
// is kept apart until its line ends. `mark`, when given, is a line by itself
// as soon as it is complete: a program may print it without a line break.
class LineLog {
 public:
  explicit LineLog(std::string mark = {}) : mark_(std::move(mark)) {}
  void append(std::string_view bytes, Clock::time_point when);
  void close();

  std::vector<Line> lines() const;
  // Everything received, partial last line included.
  std::string text() const;
  // Index of the first line at or after `from` that contains `needle`.
  std::optional<std::size_t> find(std::string_view needle, std::size_t from = 0) const;
  std::optional<std::size_t> wait_for(std::string_view needle, Clock::duration timeout, std::size_t from = 0) const;
  // Waits until `count` lines contain `needle`; the index of the last of them.
  std::optional<std::size_t> wait_for_count(std::string_view needle, std::size_t count, Clock::duration timeout) const;
  std::size_t count(std::string_view needle) const;
  std::size_t size() const;
  // When the first bytes came, waiting up to `timeout` for them; empty when
  // none came, or the stream ended without any.
  std::optional<Clock::time_point> wait_for_first_output(Clock::duration timeout) const;
  // The last `count` lines, each indented, for a failure report.
  std::string tail(std::size_t count) const;

 private:
  std::optional<std::size_t> find_locked(std::string_view needle, std::size_t from) const;

  std::string mark_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;
  std::string all_;
  std::string partial_;
  std::optional<Clock::time_point> first_output_;
  bool closed_ = false;
};

// What a child gets: argv[0] is a path (see find_program), `env` is its
// whole environment. Standard input is /dev/null unless given; no other
// descriptor of ours is passed on.
struct SpawnSpec {
  std::vector<std::string> argv{};
  std::vector<std::string> env{};
  std::filesystem::path cwd{};
  int stdin_fd = -1;
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;  // -1: /dev/null
  // A process group of its own, so that a Ctrl-C at the terminal reaches
  // only the rig, which then ends its children in order.
  bool own_process_group = false;
};
pid_t spawn(const SpawnSpec& launch);

// Reaps `pid` if it ends within `timeout`; its wait status.
std::optional<int> wait_exit(pid_t pid, Clock::duration timeout);
// SIGTERM, then SIGKILL after `grace`; reaps the process; its wait status.
// Throws when the process outlives SIGKILL by 30 s.
int terminate(pid_t pid, Clock::duration grace = 5s);

// `name` on PATH, or in the sbin folders where Debian keeps the broker.
std::string find_program(const std::string& name);

// PATH and the sanitizers' options of this process: what a tool needs.
std::vector<std::string> base_environment();
// This process's environment without the variables that start with
// `drop_prefix`.
std::vector<std::string> inherited_environment(std::string_view drop_prefix);
// NAME=VALUE entries of a map.
std::vector<std::string> environment_entries(const std::map<std::string, std::string>& env);

// The words of DUNECRAWL_RIG_PREFIX (e.g. "valgrind --leak-check=full" or
// "gdb -batch -ex run --args") before `argv`, the first of them looked up
// with find_program: how a person runs the daemon of a rig under a tool.
std::vector<std::string> with_rig_prefix(std::vector<std::string> argv);

// A child that only this object signals; the destructor ends it if it still
// runs.
class Process {
 public:
  Process() = default;
  explicit Process(const SpawnSpec& launch) { start(launch); }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void start(const SpawnSpec& launch);
  pid_t pid() const { return pid_; }
  // True while it has not exited; reaps it once it has.
  bool running();
  // Its wait status if it ends within `timeout`.
  std::optional<int> wait_exit(Clock::duration timeout);
  // Sends `signal` if it still runs.
  void signal(int signal);
  // SIGTERM, then SIGKILL after `grace`. True when it was still running.
  bool stop(Clock::duration grace = 5s);
  std::optional<int> status() const { return status_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Where a stall of an output reader stands: asked for by the caller, in
// effect once the reader no longer reads and the pipe is small.
enum class ReaderStall { none, asked, in_effect };

// A child with its standard output and standard error read into LineLogs.
class CapturedProcess {
 public:
  // `mark`: see LineLog.
  CapturedProcess(SpawnSpec launch, const std::string& mark = {});
  ~CapturedProcess();
  CapturedProcess(const CapturedProcess&) = delete;
  CapturedProcess& operator=(const CapturedProcess&) = delete;

  pid_t pid() const { return process_.pid(); }
  const LineLog& out() const { return out_; }
  const LineLog& err() const { return err_; }
  Clock::time_point started() const { return started_; }
  bool running();
  // Once it returns a status, out() and err() hold all the child wrote.
  std::optional<int> wait_exit(Clock::duration timeout);
  bool exited() const { return process_.status().has_value(); }
  // Ends the child (if it still runs) and its readers: true when it was
  // still running.
  bool stop(Clock::duration grace = 5s);
  std::optional<int> status() const { return process_.status(); }
  // A reader of standard output that stops reading, as a hung journal or a
  // paused pager does: from the return of stall_stdout the pipe holds one
  // page, and the child's writes block once it is full, which takes a few
  // dozen lines. Its lines come once it reads again.
  void stall_stdout();
  void resume_stdout() { out_stall_ = ReaderStall::none; }

 private:
  void stop_readers();

  Process process_;
  Clock::time_point started_;
  // Set once the child is reaped: the readers then stop at the first pause.
  std::atomic<bool> reaped_{false};
  std::atomic<ReaderStall> out_stall_{ReaderStall::none};
  LineLog out_;
  LineLog err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// --- /proc -----------------------------------------------------------------

// The fields of /proc/<pid>/stat after the command name; field 3 of proc(5)
// ("state") is at index 0.
std::vector<std::string> stat_fields(pid_t pid);
// User plus system CPU time of the process, all its threads, in seconds.
double cpu_seconds(pid_t pid);
// A field of /proc/<pid>/status that is given in kB, e.g. "VmRSS" or
// "VmHWM"; -1 when it cannot be read.
long status_kib(pid_t pid, std::string_view field);
// The process's descriptors: number and what it refers to.
std::map<int, std::string> open_descriptors(pid_t pid);
// Children of `parent` that run, and those that ended and were not reaped.
std::vector<pid_t> children_of(pid_t parent);
std::vector<pid_t> zombie_children(pid_t parent);
// The only child of `parent`, once it runs the program named `command`
// (its /proc comm) and its exec has finished: the kernel names the new
// program before it lays out its arguments and environment, which read
// empty until then.
std::optional<pid_t> wait_for_only_child(pid_t parent, std::string_view command, Clock::duration timeout);
// /proc/<pid>/<name> as text, the zero bytes between words turned into
// spaces (for cmdline and environ).
std::string proc_text(pid_t pid, std::string_view name);
// /proc/<pid>/environ as its entries, in order.
std::vector<std::string> proc_environment(pid_t pid);

}  // namespace testkit
