/*
 * Gives the bench the output ends for the processes it starts, and measures those processes
 * through /proc. A drain's thread empties the child's pipe until every write end is closed, so the
 * local copy has to be closed as well. CPU use is the difference between two samples, matched
 * thread by thread. A size or count that cannot be read stays at -1, and a thread that cannot be
 * read is absent from the map.
 */
#include "processes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

AppendFile::AppendFile(const fs::path& path)
    : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
}

AppendFile::~AppendFile() { close(fd_); }

OutputDrain::OutputDrain() {
  std::array<int, 2> fds{};
  // Close-on-exec keeps stray copies of the write end out of other children; one left open there
  // would keep the drain's read from ever seeing the end.
  if (pipe2(fds.data(), O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  read_end_ = fds[0];
  write_end_ = fds[1];
  thread_ = std::thread([this] {
    std::array<char, 65536> buffer{};
    for (;;) {
      const ssize_t n = read(read_end_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // every writer has closed its end
      const auto size = static_cast<std::size_t>(n);
      bytes_ += size;
      lines_ += static_cast<std::uint64_t>(std::count(buffer.begin(), buffer.begin() + n, '\n'));
      std::lock_guard lock(mutex_);
      // Keeps the first 4096 bytes: with 4000 stored, a read of 500 adds 96.
      if (head_.size() < 4096) head_.append(buffer.data(), std::min(size, 4096 - head_.size()));
    }
  });
}

OutputDrain::~OutputDrain() {
  // With our own write end still open, the thread would wait in read and the join would not
  // return.
  close_write_end();
  // The thread ends once the child (the last writer) is gone; our owner
  // stops the child before destroying the drain.
  thread_.join();
  close(read_end_);
}

void OutputDrain::close_write_end() {
  if (write_end_ >= 0) close(write_end_);
  write_end_ = -1;
}

std::string OutputDrain::head() {
  std::lock_guard lock(mutex_);
  return head_;
}

std::map<pid_t, std::int64_t> thread_cpu_ns(pid_t pid) {
  std::map<pid_t, std::int64_t> result;
  std::error_code error;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    std::int64_t on_cpu = 0;
    // A thread that ended after the listing gives nothing to read and is left out.
    if (in >> on_cpu) result[static_cast<pid_t>(std::stol(task.path().filename().string()))] = on_cpu;
  }
  return result;
}

MemoryStatus memory_status(pid_t pid) {
  MemoryStatus m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    std::int64_t value = 0;
    // Skips lines whose second field is not a number, such as the process state.
    if (!(fields >> name >> value)) continue;
    if (name == "VmHWM:") m.vm_hwm_kib = value;
    if (name == "VmRSS:") m.vm_rss_kib = value;
    if (name == "RssAnon:") m.rss_anon_kib = value;
    if (name == "RssFile:") m.rss_file_kib = value;
    if (name == "RssShmem:") m.rss_shmem_kib = value;
    if (name == "Threads:") m.threads = value;
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  while (std::getline(rollup, line)) {
    std::istringstream fields(line);
    std::string name;
    std::int64_t value = 0;
    if (!(fields >> name >> value)) continue;
    if (name == "Pss:") m.pss_kib = value;
    if (name == "Pss_Anon:") m.pss_anon_kib = value;
    if (name == "Pss_File:") m.pss_file_kib = value;
  }
  return m;
}

CallCounts call_counts(pid_t pid) {
  CallCounts c;
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  std::int64_t value = 0;
  while (in >> name >> value) {
    if (name == "syscr:") c.reads = value;
    if (name == "syscw:") c.writes = value;
  }
  return c;
}

// Braces evaluate left to right, so the clock is read before the counters; cpu_window_end reads it
// after them.
CpuWindow cpu_window_begin(pid_t pid) { return CpuWindow{pid, now_ns(), thread_cpu_ns(pid), call_counts(pid)}; }

CpuFigure cpu_window_end(const CpuWindow& window) {
  const std::map<pid_t, std::int64_t> end = thread_cpu_ns(window.pid);
  const CallCounts calls = call_counts(window.pid);
  CpuFigure f;
  // Without this test a missing count, -1, would enter the difference as if it were a real one.
  if (calls.reads >= 0 && window.calls.reads >= 0) {
    f.calls.reads = calls.reads - window.calls.reads;
    f.calls.writes = calls.writes - window.calls.writes;
  }
  f.seconds = static_cast<double>(now_ns() - window.start) / static_cast<double>(ns_per_s);
  int worker = 0;
  // Thread IDs rise in start order, so "thread N" is the N-th thread the
  // process started that was alive when the window opened.
  for (const auto& [tid, ns0] : window.begin) {
    // Counted before the lookup below, so a thread that ended inside the window still uses up its
    // number and the others keep theirs.
    const std::string label = tid == window.pid ? std::string("main") : "thread " + std::to_string(++worker);
    const auto it = end.find(tid);
    if (it == end.end()) continue;
    const std::int64_t ns = it->second - ns0;
    f.cpu_ns += ns;
    f.threads.push_back({label, ns});
  }
  if (f.seconds > 0) {
    // For example, 30 ms of CPU in a 10 s window is 180 ms per minute, or 0.3 % of one core.
    f.ms_per_minute = static_cast<double>(f.cpu_ns) / 1e6 / f.seconds * 60.0;
    f.percent_of_core = static_cast<double>(f.cpu_ns) / 1e9 / f.seconds * 100.0;
  }
  return f;
}

std::int64_t bytes_on_disk(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}
