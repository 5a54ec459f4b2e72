// The processes the bench starts (broker, daemon, reference client) and what
// it reads about them from /proc.
//
// Thread safety: a Child is owned and used by the bench's main thread only.
// The /proc readers are free functions, safe from any thread.
#pragma once

#include "clock.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A private temporary folder, removed with everything in it on destruction
// unless kept.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// One child process started by the bench. Only this object ever signals it,
// by its own process ID; the destructor ends it if it is still running.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv[0] (searched on PATH) with `env`, stdin from /dev/null and
  // stdout and stderr appended to the given files. Throws on failure.
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& out, const std::filesystem::path& err);
  // The same with stdout on the descriptor `out_fd` (the write end of a pipe).
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
             const std::filesystem::path& err);
  pid_t pid() const { return pid_; }
  // True while the process has not exited; reaps it once it has.
  bool running();
  // SIGTERM, then SIGKILL after `grace`; reaps the process.
  void stop(Nanos grace = 3 * ns_per_s);
  // Exit status as from waitpid, once stopped or exited.
  int status() const { return status_; }

 private:
  void spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
             const std::filesystem::path* out, const std::filesystem::path& err);
  pid_t pid_ = -1;
  int status_ = 0;
};

// A pipe for a child's stdout and a thread that drains it as fast as it
// fills, the way a service manager's journal would: the child's trace
// writes then cost what a write to a pipe costs, never a file system's
// journal. Keeps counts and the first few kilobytes only.
class OutputDrain {
 public:
  OutputDrain();
  ~OutputDrain();
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;
  // The write end, for the child; closed here once the child has it.
  int write_end() const { return write_end_; }
  void close_write_end();
  std::uint64_t bytes() const { return bytes_.load(); }
  std::uint64_t lines() const { return lines_.load(); }
  std::string head();

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> lines_{0};
  std::mutex mutex_;
  std::string head_;
  std::thread thread_;
};

// The environment of this process with every variable named by `drop_prefix`
// left out.
std::vector<std::string> inherited_environment(const std::string& drop_prefix);

// CPU time of each live thread (schedstat, nanoseconds on a CPU), by thread ID.
std::map<pid_t, std::int64_t> thread_cpu_ns(pid_t pid);

// Fields of /proc/PID/status in kibibytes, and the thread count.
struct MemoryStatus {
  std::int64_t vm_hwm_kib = -1;
  std::int64_t vm_rss_kib = -1;
  std::int64_t rss_anon_kib = -1;
  std::int64_t rss_file_kib = -1;
  std::int64_t rss_shmem_kib = -1;
  std::int64_t threads = -1;
  // From smaps_rollup: resident memory with each shared page divided among
  // the processes that map it.
  std::int64_t pss_kib = -1;
  std::int64_t pss_anon_kib = -1;
  std::int64_t pss_file_kib = -1;
};
MemoryStatus memory_status(pid_t pid);

// A window of CPU time: opened with cpu_window_begin, closed with
// cpu_window_end. Threads that start or end inside the window are counted
// only for the part both samples see.
struct CpuWindow {
  pid_t pid = -1;
  Nanos start = 0;
  std::map<pid_t, std::int64_t> begin;
};
struct ThreadCpu {
  std::string label;
  std::int64_t ns = 0;
};
struct CpuFigure {
  double seconds = 0;
  std::int64_t cpu_ns = 0;
  double ms_per_minute = 0;
  double percent_of_core = 0;
  std::vector<ThreadCpu> threads;
};
CpuWindow cpu_window_begin(pid_t pid);
CpuFigure cpu_window_end(const CpuWindow& window);

// Size of a file in bytes, -1 when it cannot be read.
std::int64_t bytes_on_disk(const std::filesystem::path& path);
