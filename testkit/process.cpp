/*
 * Starts child processes, reads their output through pipes into line logs, and reads facts about
 * processes from /proc. A captured child has one reader thread per stream, which feeds a LineLog
 * under its mutex and wakes whoever waits on it. Reaping is the pivot of the whole design: a wait
 * status can be collected once, so Process keeps it, and CapturedProcess then sets `reaped_` so
 * that the readers finish even if another process still holds the pipe open. Ending a captured
 * child therefore goes in a fixed order: reap it, set the flag, join the readers, and only then
 * treat the logs as finished.
 */
#include "testkit/process.h"

#include "testkit/error.h"
#include "testkit/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

// POSIX leaves this declaration to the program. It has to stand outside the namespace to name the
// C library's variable.
extern char** environ;

namespace testkit {

// --- output logs -----------------------------------------------------------

void LineLog::append(std::string_view bytes, Clock::time_point when) {
  {
    std::lock_guard lock(mutex_);
    // Set once, by the first bytes, even if they do not complete a line.
    if (!first_output_) first_output_ = when;
    all_.append(bytes);
    for (const char c : bytes) {
      if (c == '\n') {
        lines_.push_back({partial_, when});
        partial_.clear();
        continue;
      }
      partial_ += c;
      // The comparison is with the whole partial line, so a mark counts only at the start of a
      // line. With the mark "> ", the bytes "> ok\n" give the lines "> " and "ok". A line feed
      // straight after a mark gives an empty line.
      if (!mark_.empty() && partial_ == mark_) {
        lines_.push_back({partial_, when});
        partial_.clear();
      }
    }
  }
  changed_.notify_all();
}

void LineLog::close() {
  {
    std::lock_guard lock(mutex_);
    // Output that ends without a line feed still becomes a line, stamped with the time of closing
    // rather than of reading. An empty remainder adds nothing.
    if (!partial_.empty()) lines_.push_back({partial_, Clock::now()});
    partial_.clear();
    closed_ = true;
  }
  // Wakes the waiters so that they see `closed_` and return before their timeout.
  changed_.notify_all();
}

std::vector<Line> LineLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string LineLog::text() const {
  std::lock_guard lock(mutex_);
  return all_;
}

// The caller must hold `mutex_`, which is not recursive: wait_for calls this with the lock already
// taken. A `from` past the end finds nothing.
std::optional<std::size_t> LineLog::find_locked(std::string_view needle, std::size_t from) const {
  for (std::size_t i = from; i < lines_.size(); ++i)
    if (lines_[i].text.find(needle) != std::string::npos) return i;
  return std::nullopt;
}

std::optional<std::size_t> LineLog::find(std::string_view needle, std::size_t from) const {
  std::lock_guard lock(mutex_);
  return find_locked(needle, from);
}

std::optional<std::size_t> LineLog::wait_for(std::string_view needle, Clock::duration timeout, std::size_t from) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (const std::optional<std::size_t> found = find_locked(needle, from)) return found;
    // Lines searched once are not searched again. The log only grows, so the next search starts at
    // the first line that was not there yet.
    from = std::max(from, lines_.size());
    // The last search catches a line that arrived just as the wait timed out. On a closed log no
    // more lines are expected, so there is no wait.
    if (closed_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) return find_locked(needle, from);
  }
}

std::optional<std::size_t> LineLog::wait_for_count(std::string_view needle, std::size_t count,
                                                   Clock::duration timeout) const {
  // One deadline covers all the matches; the timeout does not start afresh for each.
  const auto deadline = Clock::now() + timeout;
  std::optional<std::size_t> last;
  for (std::size_t found = 0; found < count; ++found) {
    const auto left = deadline - Clock::now();
    // Starting one past the last match keeps a line from counting twice, even if it contains
    // `needle` more than once. When the time is used up, the wait is 0 rather than negative, and
    // lines already logged are still found. A `count` of 0 skips the loop and returns empty.
    last = wait_for(needle, left > 0s ? left : 0s, last ? *last + 1 : 0);
    if (!last) return std::nullopt;
  }
  return last;
}

std::size_t LineLog::count(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      lines_.begin(), lines_.end(), [&](const Line& line) { return line.text.find(needle) != std::string::npos; }));
}

std::size_t LineLog::size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::optional<Clock::time_point> LineLog::wait_for_first_output(Clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  // `closed_` is part of the condition so that a child that ends silently does not cost the full
  // timeout.
  changed_.wait_for(lock, timeout, [&] { return first_output_ || closed_; });
  return first_output_;
}

std::string LineLog::tail(std::size_t count) const {
  std::lock_guard lock(mutex_);
  std::string text;
  // The comparison keeps the unsigned subtraction from wrapping: with 10 lines and a count of 3 it
  // starts at index 7, with 2 lines and a count of 3 at index 0.
  for (std::size_t i = lines_.size() > count ? lines_.size() - count : 0; i < lines_.size(); ++i)
    text += "  " + lines_[i].text + "\n";
  return text;
}

namespace {

// The pipe of a stalled reader holds one page only, so that the writer
// blocks after a few dozen lines, as on a hung journal, rather than after
// 64 KiB.
constexpr int stalled_pipe_size = 4096;
// The size the pipe is given back when a stall ends.
constexpr int pipe_size = 65536;

// How long a reader goes on once the child is reaped, at most, while a
// child that the program left behind keeps writing to the pipe.
constexpr auto read_after_reaped = 5s;

// Reads a child's output pipe into `log` until the end of the file, or until
// `reaped` is set and the pipe has gone quiet or read_after_reaped has
// passed: a child the program left behind may hold the pipe open. Reads
// nothing while `stall` (if given) is asked for. Closes the pipe.
void read_lines(int fd, LineLog& log, const std::atomic<bool>& reaped, std::atomic<ReaderStall>* stall) {
  std::array<char, 4096> buffer{};
  bool shrunk = false;
  std::optional<Clock::time_point> reaped_at;
  for (;;) {
    if (reaped && !reaped_at) reaped_at = Clock::now();
    if (reaped_at && Clock::now() - *reaped_at > read_after_reaped) break;
    // Once the child is reaped a stall no longer holds: the reader must drain the pipe and end, or
    // stop_readers would wait for it forever.
    if (stall != nullptr && *stall != ReaderStall::none && !reaped) {
      if (!shrunk) shrunk = fcntl(fd, F_SETPIPE_SZ, stalled_pipe_size) >= 0;
      // A pipe with more than a page in it keeps its size: read on until
      // it can shrink. A resume meanwhile must not be undone.
      if (shrunk) {
        ReaderStall asked = ReaderStall::asked;
        // Changes `asked` to `in_effect` only. If resume_stdout has set `none` in the meantime,
        // the exchange fails and the resume stands.
        stall->compare_exchange_strong(asked, ReaderStall::in_effect);
        std::this_thread::sleep_for(10ms);
        continue;
      }
    }
    // `shrunk` stays true if the pipe could not be enlarged, so the next pass tries again.
    if (shrunk) shrunk = fcntl(fd, F_SETPIPE_SZ, pipe_size) < 0;
    pollfd waiting{fd, POLLIN, 0};
    // The 50 ms limit makes a quiet reader come back to look at `reaped` and `stall`.
    const int ready = poll(&waiting, 1, 50);
    if (ready == 0 && reaped) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is the end of the file, which comes only when every copy of the write end is
    // closed.
    if (n <= 0) break;
    log.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)), Clock::now());
  }
  log.close();
  ::close(fd);
}

// Index 0 is the read end, index 1 the write end. Close-on-exec keeps both out of programs started
// elsewhere in this process; the copies that dup2 makes for the child do not carry the flag.
std::array<int, 2> make_pipe() {
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) fail_errno("pipe2");
  return ends;
}

// The pointers refer into `words`, which must outlive them and stay unchanged. The closing null is
// how exec finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// --- processes -------------------------------------------------------------

pid_t spawn(const SpawnSpec& launch) {
  if (launch.argv.empty()) fail("spawn: no program");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (launch.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, launch.stdin_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // The child carries out the file actions in the order they are added, so these copies must come
  // before the closing of everything above standard error, which takes the originals with it.
  const std::array<std::pair<int, int>, 2> outputs{
      {{launch.stdout_fd, STDOUT_FILENO}, {launch.stderr_fd, STDERR_FILENO}}};
  for (const auto& [from, to] : outputs) {
    if (from >= 0) {
      posix_spawn_file_actions_adddup2(&actions, from, to);
    } else {
      posix_spawn_file_actions_addopen(&actions, to, "/dev/null", O_WRONLY, 0);
    }
  }
  // Nothing of ours leaks into the child: not the other tests' pipes, not
  // an MQTT client's socket, not the terminals.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The directory changes before the program is executed, so a relative path in argv[0] is
  // resolved from `cwd`.
  if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  // The set is copied into the attributes, so it can be refilled below. Empty here, it means the
  // child starts with no signal blocked.
  posix_spawnattr_setsigmask(&attributes, &signals);
  // An ignored signal stays ignored across exec. Without this reset, a child of a process that
  // ignores SIGPIPE or SIGTERM would ignore it too.
  for (const int reset : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&signals, reset);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (launch.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 stands for a new group whose ID is the child's own process ID.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> words = launch.argv;
  std::vector<std::string> variables = launch.env;
  const std::vector<char*> c_argv = c_strings(words);
  const std::vector<char*> c_env = c_strings(variables);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence the use of strerror
  // below.
  const int error = posix_spawn(&pid, c_argv[0], &actions, &attributes, c_argv.data(), c_env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) fail("spawn " + launch.argv[0] + ": " + std::strerror(error));
  return pid;
}

// Looks every 10 ms without blocking, and at least once, so a timeout of 0 is a plain check. A
// returned status means the process is reaped: asking again for the same ID fails, which is why
// Process stores the result.
std::optional<int> wait_exit(pid_t pid, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) return status;
    if (result < 0 && errno != EINTR) fail_errno("waitpid");
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// `pid` must be a child not yet reaped. Until then the kernel does not give its ID to another
// process, so the second signal cannot hit a stranger.
int terminate(pid_t pid, Clock::duration grace) {
  kill(pid, SIGTERM);
  if (const std::optional<int> status = wait_exit(pid, grace)) return *status;
  kill(pid, SIGKILL);
  // Only a process stuck in the kernel outlives SIGKILL: say which, rather
  // than wait with it until the test's time runs out.
  if (const std::optional<int> status = wait_exit(pid, 30s)) return *status;
  fail("process " + std::to_string(pid) + " did not end within 30 s of SIGKILL");
}

std::string find_program(const std::string& name) {
  // A name with a slash is taken as a path and returned without a check.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream folders(std::string(path != nullptr ? path : "") + ":/usr/sbin:/usr/local/sbin:/sbin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // Skips empty entries, including the one that the leading colon gives when PATH is unset.
    if (folder.empty()) continue;
    std::string candidate = std::string(folder).append("/").append(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  fail(name + " not found");
}

std::vector<std::string> base_environment() {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"));
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::vector<std::string> inherited_environment(std::string_view drop_prefix) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The prefix is compared with the whole NAME=VALUE entry. An empty prefix matches every entry,
    // so nothing is left.
    if (!std::string_view(*entry).starts_with(drop_prefix)) env.emplace_back(*entry);
  }
  return env;
}

std::vector<std::string> environment_entries(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(std::string(name).append("=").append(value));
  return entries;
}

std::vector<std::string> with_rig_prefix(std::vector<std::string> argv) {
  const char* prefix = std::getenv("DUNECRAWL_RIG_PREFIX");
  if (prefix == nullptr) return argv;
  std::vector<std::string> words;
  std::istringstream in(prefix);
  // Splits at white space only; quotes have no special meaning, so an argument of the prefix
  // cannot contain a space.
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) return argv;
  words[0] = find_program(words[0]);
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

void Process::start(const SpawnSpec& launch) {
  // Only one child can be tracked, so an earlier one is ended and reaped before its ID is
  // overwritten.
  stop();
  status_.reset();
  pid_ = spawn(launch);
}

bool Process::running() {
  if (pid_ < 0 || status_) return false;
  // This check also reaps. From then on `status_` keeps the other methods from using an ID that
  // the kernel may have given to another process.
  status_ = testkit::wait_exit(pid_, 0s);
  return !status_;
}

std::optional<int> Process::wait_exit(Clock::duration timeout) {
  if (pid_ >= 0 && !status_) status_ = testkit::wait_exit(pid_, timeout);
  return status_;
}

void Process::signal(int signal) {
  // running() comes first so that an ended child is reaped here and not signalled.
  if (running()) kill(pid_, signal);
}

bool Process::stop(Clock::duration grace) {
  if (!running()) return false;
  status_ = terminate(pid_, grace);
  return true;
}

CapturedProcess::CapturedProcess(SpawnSpec launch, const std::string& mark) : out_(mark), err_(mark) {
  const std::array<int, 2> out = make_pipe();
  const std::array<int, 2> err = make_pipe();
  launch.stdout_fd = out[1];
  launch.stderr_fd = err[1];
  // Taken before the spawn, so times measured from it include the start of the program.
  started_ = Clock::now();
  try {
    process_.start(launch);
  } catch (...) {
    // No reader exists yet, so all four ends are still closed here. Later each reader closes its
    // own read end. The write ends are closed right after the start, since a copy kept here would
    // hold off the end of the file.
    for (const int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    throw;
  }
  ::close(out[1]);
  ::close(err[1]);
  out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd, out_, reaped_, &out_stall_); });
  // Without a stall flag, this reader never pauses: only standard output can be stalled.
  err_reader_ = std::thread([this, fd = err[0]] { read_lines(fd, err_, reaped_, nullptr); });
}

CapturedProcess::~CapturedProcess() { stop(); }

void CapturedProcess::stall_stdout() {
  out_stall_ = ReaderStall::asked;
  // Bounded: the reader looks at the request every 50 ms at the latest,
  // and shrinks the pipe once it has read what is in it.
  for (int i = 0; i < 100 && out_stall_ != ReaderStall::in_effect; ++i) std::this_thread::sleep_for(10ms);
  // Reached after about a second, for instance when the child is already reaped, since its reader
  // then ignores the request.
  if (out_stall_ != ReaderStall::in_effect) fail("the reader of standard output did not stall");
}

bool CapturedProcess::running() {
  const bool alive = process_.running();
  // Lets the readers wind down without waiting for them; wait_exit or stop joins them.
  if (!alive) reaped_ = true;
  return alive;
}

std::optional<int> CapturedProcess::wait_exit(Clock::duration timeout) {
  const std::optional<int> status = process_.wait_exit(timeout);
  // All that the child wrote is in its logs once the readers end, which
  // they do at the first pause after the reap: a caller reads them next.
  if (status) stop_readers();
  return status;
}

bool CapturedProcess::stop(Clock::duration grace) {
  const bool was_running = process_.stop(grace);
  stop_readers();
  return was_running;
}

void CapturedProcess::stop_readers() {
  // Must come before the joins: a stalled reader, or one whose pipe a leftover process holds open,
  // ends only because of this flag. The joinable checks allow repeated calls, such as stop
  // followed by the destructor.
  reaped_ = true;
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// --- /proc -----------------------------------------------------------------

namespace {

std::filesystem::path proc_path(pid_t pid, std::string_view name) {
  return std::filesystem::path("/proc") / std::to_string(pid) / name;
}

bool is_pid(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// Processes whose parent is `parent`, with their state letter.
std::vector<std::pair<pid_t, std::string>> child_states(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo", which std::stoi would reject with an
    // exception.
    if (!is_pid(name)) continue;
    const pid_t pid = std::stoi(name);
    const std::vector<std::string> fields = stat_fields(pid);
    // Field 1 is the parent's ID, field 0 the state letter. An entry without both is passed over.
    if (fields.size() > 1 && std::stoi(fields[1]) == parent) children.emplace_back(pid, fields[0]);
  }
  return children;
}

}  // namespace

std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat = read_file(proc_path(pid, "stat"));
  // "pid (command) state ...": the command may hold spaces and parentheses.
  const std::size_t close_paren = stat.rfind(')');
  // Searching from the end copes with a name like "a) b": "12 (a) b) S 1" gives "S" and "1". Text
  // without a parenthesis gives an empty list, so callers check the size before indexing.
  if (close_paren == std::string::npos) return {};
  std::istringstream in(stat.substr(close_paren + 1));
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

double cpu_seconds(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(pid);
  // utime and stime are fields 14 and 15 of proc(5).
  if (fields.size() < 14) fail("no /proc stat for " + std::to_string(pid));
  // Index 0 is field 3, so fields 14 and 15 are at 11 and 12. They count clock ticks: at 100 ticks
  // a second, 150 plus 100 make 2.5 seconds.
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long status_kib(pid_t pid, std::string_view field) {
  std::istringstream status(read_file(proc_path(pid, "status")));
  // The colon makes the name match in full, not as the start of a longer one.
  const std::string label = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(label)) continue;
    try {
      // stol skips the leading blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
      return std::stol(line.substr(label.size()));
    } catch (const std::logic_error&) {
      return -1;
    }
  }
  return -1;
}

std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> descriptors;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc_path(pid, "fd"), error)) {
    std::error_code gone;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), gone);
    // A descriptor may be closed between the listing and this look; it is then left out.
    if (!gone) descriptors[std::stoi(entry.path().filename().string())] = target.string();
  }
  return descriptors;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& [pid, state] : child_states(parent))
    if (state != "Z") children.push_back(pid);
  return children;
}

std::vector<pid_t> zombie_children(pid_t parent) {
  std::vector<pid_t> zombies;
  for (const auto& [pid, state] : child_states(parent))
    if (state == "Z") zombies.push_back(pid);
  return zombies;
}

std::optional<pid_t> wait_for_only_child(pid_t parent, std::string_view command, Clock::duration timeout) {
  // The comm file ends in a line feed. The kernel cuts the name to 15 characters, so a longer
  // `command` never matches.
  const std::string comm = std::string(command) + "\n";
  // The deadline is tested before each look, so a timeout of 0 returns empty without looking.
  for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    const std::vector<pid_t> children = children_of(parent);
    if (children.size() == 1 && read_file(proc_path(children[0], "comm")) == comm &&
        !read_file(proc_path(children[0], "cmdline")).empty())
      return children[0];
  }
  return std::nullopt;
}

std::string proc_text(pid_t pid, std::string_view name) {
  std::string text = read_file(proc_path(pid, name));
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

std::vector<std::string> proc_environment(pid_t pid) {
  const std::string block = read_file(proc_path(pid, "environ"));
  std::vector<std::string> entries;
  for (std::size_t at = 0; at < block.size();) {
    // An entry without a closing zero byte runs to the end of the block. For "A=1", zero, "B=2",
    // zero, the ends are 3 and 7, and the loop stops at 8, the size.
    const std::size_t end = std::min(block.find('\0', at), block.size());
    entries.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

}  // namespace testkit
