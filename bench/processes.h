// What the bench needs around the processes it starts (through the rig's
// testkit::Process): files and a drained pipe for their output, and what it
// reads about them from /proc.
//
// Thread safety: an AppendFile is used by the bench's main thread only. The
// /proc readers are free functions, safe from any thread.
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

// A file opened for appending, for a child's output; closed on destruction.
class AppendFile {
 public:
  explicit AppendFile(const std::filesystem::path& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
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

// System calls of the read(2) and write(2) families the process made so
// far (/proc/PID/io: syscr, syscw; recv and send are not among them); -1
// when the kernel does not keep them.
struct CallCounts {
  std::int64_t reads = -1;
  std::int64_t writes = -1;
};
CallCounts call_counts(pid_t pid);

// A window of CPU time: opened with cpu_window_begin, closed with
// cpu_window_end. Threads that start or end inside the window are counted
// only for the part both samples see.
struct CpuWindow {
  pid_t pid = -1;
  Nanos start = 0;
  std::map<pid_t, std::int64_t> begin;
  CallCounts calls;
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
  CallCounts calls;  // made inside the window
};
CpuWindow cpu_window_begin(pid_t pid);
CpuFigure cpu_window_end(const CpuWindow& window);

// Size of a file in bytes, -1 when it cannot be read.
std::int64_t bytes_on_disk(const std::filesystem::path& path);
