/*
 * Runs the daemon against a private mosquitto broker and two pseudo-terminals, and records what it
 * prints, publishes and writes to its control port. E2eTest starts the broker and the capture
 * first and a daemon on request; commands leave through MqttClient. Background threads fill
 * LineLog, Pty and MqttClient, which append under a mutex and notify a condition variable, so a
 * test waits for data rather than for a fixed time. Recorded data is not removed, so an index or
 * count taken before an action marks where its results begin. Teardown stops the daemon before the
 * broker, and only then are the daemon's logs complete.
 */
#include "fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

// Throwing works in helpers that return a value, where the ASSERT macros cannot be used, and
// noreturn lets such a helper end with this call.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Call it directly after the call that failed, as another library call may overwrite errno.
[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  // The value -1 stands for owning nothing, and reset() then has nothing to close.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  // With a copy, two owners would close the same number, the second time perhaps a descriptor that
  // another thread has opened since.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Without an argument this closes early, which is how the other side of a pipe gets to see the
  // end of the input.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Element 0 is the read end and element 1 the write end. The close-on-exec flag is set in the same
// call, so a child started by another thread in between cannot inherit them.
std::array<int, 2> make_pipe() {
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) fail_errno("pipe2");
  return ends;
}

}  // namespace

// The folders of PATH come first, so a program found there wins. The sbin folders are added
// because an ordinary user's PATH may lack them and servers are often installed there.
std::string find_program(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/local/sbin:/sbin";
  std::istringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty entry in PATH means the current folder, which is not searched here.
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  fail(name + " not found");
}

// The five frames in the order in which the tests expect them: stop_burst("01") runs from "AA 01
// 01 00 FE" to "AA 01 04 00 FE" and ends with "AA 01 05 0F FE", the one frame whose value is not
// zero.
std::vector<std::string> stop_burst(std::string_view second_byte) {
  const std::string head = "AA " + std::string(second_byte) + " ";
  return {head + "01 00 FE", head + "02 00 FE", head + "03 00 FE", head + "04 00 FE", head + "05 0F FE"};
}

// The port is free at the moment of the check and is not reserved: the probing socket closes on
// return. A caller must cope with losing it, as Broker::start does by trying another.
int free_port() {
  // Below the kernel's ephemeral range (32768 and up by default): a port it
  // hands out is also the local port of outgoing connections, such as the
  // clients of a parallel test, which could take it while a broker is down
  // for a restart. Random, so parallel tests rarely pick the same one.
  constexpr int first = 20000;
  constexpr int last = 32767;
  static std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = std::uniform_int_distribution<int>(first, last)(pick);
    const Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) fail_errno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The socket is bound but does not listen or connect, so closing it leaves no connection state
    // that would keep the broker from binding the port.
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return port;
  }
  fail("no free loopback port");
}

namespace {

// Makes a real connection and drops it on return. On loopback a port without a listener refuses at
// once, so this can be polled.
bool accepts_connections(int port) {
  const Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Children get PATH and the sanitizer settings and nothing else, so a DUNECRAWL variable set in
// the shell that runs the tests cannot change a result.
std::vector<std::string> base_environment() {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"));
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::string tail(const std::vector<Line>& lines, std::size_t count) {
  std::string text;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    text += "  " + lines[i].text + "\n";
  return text;
}

}  // namespace

// Negative when the second time lies before the first.
double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// --- files -----------------------------------------------------------------

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The string must be writable, because mkdtemp replaces the six
  // X characters in place with the name it has chosen.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dunecrawl-e2e-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fail_errno("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code does not report failures by exception; an exception leaving a
  // destructor would end the whole test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // One check covers a failed open, a failed write and a full disk: buffered text may meet its
  // error only at the flush, and the destructor would not report it.
  if (!file.flush()) fail("cannot write " + path.string());
}

// A file that cannot be opened reads as empty text. zombie_children relies on this for processes
// that end while it looks at them.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_script(const std::filesystem::path& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body));
  // Replaces the permissions with read, write and execute for the owner alone; without the execute
  // bit the script could not be started by its path.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// --- output logs -----------------------------------------------------------

void LineLog::append(std::string_view bytes, Clock::time_point when) {
  {
    std::lock_guard lock(mutex_);
    // Set by the first bytes, even if they do not complete a line: wait_until_commands_are_taken
    // needs the earliest time at which the daemon was surely running.
    if (!first_output_) first_output_ = when;
    all_.append(bytes);
    for (const char c : bytes) {
      if (c == '\n') {
        // A line carries the time of the read that completed it, so lines that arrive in one read
        // share a time.
        lines_.push_back({partial_, when});
        partial_.clear();
      } else {
        partial_ += c;
        // The daemon prints its grace-window mark without a line break; as
        // a line of its own, it leaves the next line as the daemon wrote it.
        if (partial_ == grace_mark) {
          // The comparison after each character also finds a mark split over two reads. It matches
          // only at the start of a line; text before the mark would keep both in one line.
          lines_.push_back({partial_, when});
          partial_.clear();
        }
      }
    }
  }
  changed_.notify_all();
}

void LineLog::close() {
  {
    std::lock_guard lock(mutex_);
    // Text that ended without a line break still becomes a line, so the last words of a program
    // that died can be searched.
    if (!partial_.empty()) lines_.push_back({partial_, Clock::now()});
    partial_.clear();
    closed_ = true;
  }
  // Wakes the waiting tests, which then give up at once: a closed log gets no more lines.
  changed_.notify_all();
}

std::vector<Line> LineLog::lines() const {
  std::lock_guard lock(mutex_);
  // A copy, because a reader thread may be appending. Lines are only added at the end, so an index
  // into the copy stays valid for the log itself.
  return lines_;
}

std::string LineLog::text() const {
  std::lock_guard lock(mutex_);
  return all_;
}

// The result is an index into the whole log, not relative to the starting point, and can be passed
// on as the start of a further search.
std::optional<std::size_t> LineLog::find(std::string_view needle, std::size_t from) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = from; i < lines_.size(); ++i)
    if (lines_[i].text.find(needle) != std::string::npos) return i;
  return std::nullopt;
}

std::optional<std::size_t> LineLog::wait_for(std::string_view needle, Clock::duration timeout, std::size_t from) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // The position is kept across wake-ups, so each line is tested once however often the log
  // changes. A line still without its line break is not in the list and cannot match yet.
  std::size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next)
      if (lines_[next].text.find(needle) != std::string::npos) return next;
    // The closed flag is tested before the wait, as no notification would come any more and the
    // full timeout would pass.
    if (closed_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Lines may have been added while the wait timed out and the lock was being taken again, so
      // the new ones get a last look.
      for (; next < lines_.size(); ++next)
        if (lines_[next].text.find(needle) != std::string::npos) return next;
      return std::nullopt;
    }
  }
}

std::optional<std::size_t> LineLog::wait_for_count(std::string_view needle, std::size_t count,
                                                   Clock::duration timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::size_t found = 0;
  std::size_t from = 0;
  while (found < count) {
    const auto left = deadline - Clock::now();
    // One deadline covers the whole count. With no time left the call still goes through the lines
    // already there, so matches that have arrived are not missed.
    const std::optional<std::size_t> index = wait_for(needle, left > 0s ? left : 0s, from);
    if (!index) return std::nullopt;
    ++found;
    from = *index + 1;
  }
  return count == 0 ? std::optional<std::size_t>{} : std::optional<std::size_t>{from - 1};
}

std::size_t LineLog::count(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      lines_.begin(), lines_.end(), [&](const Line& line) { return line.text.find(needle) != std::string::npos; }));
}

// Taken before an action and passed as the start of a search, this keeps older lines with the same
// text from matching.
std::size_t LineLog::size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::optional<Clock::time_point> LineLog::first_output() const {
  std::lock_guard lock(mutex_);
  return first_output_;
}

// --- processes -------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
            int stdout_fd, int stderr_fd, int stdin_fd) {
  // The first word of argv must be a path, as posix_spawn does not search PATH; callers use
  // find_program for that. The caller keeps its own descriptors and must close them itself.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  } else {
    // A child that reads its input gets the end of the file at once instead of waiting on the
    // terminal of whoever runs the tests.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // The copies made by dup2 lose the close-on-exec flag and so survive into the program. File
  // actions run in the order they are added, so these must precede the closing of everything above
  // standard error, which includes their sources.
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  // Nothing of ours leaks into the child: not the other tests' pipes, not
  // the MQTT client's socket, not the terminals.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  // The attributes take a copy of the set: empty here, so the child starts with no signal blocked,
  // then filled below with the signals to reset. A child that inherited SIGTERM as blocked or
  // ignored would end only by the SIGKILL in terminate().
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGCHLD);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words = argv;
  std::vector<std::string> variables = env;
  std::vector<char*> c_argv;
  // The pointers lead into the copied strings, so both vectors must stay unchanged until the
  // spawn; the null pointer at the end marks where each list stops.
  for (std::string& word : words) c_argv.push_back(word.data());
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (std::string& variable : variables) c_env.push_back(variable.data());
  c_env.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number rather than setting errno, which is why fail_errno is not
  // used here.
  const int error = posix_spawn(&pid, c_argv[0], &actions, &attributes, c_argv.data(), c_env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) fail("spawn " + argv[0] + ": " + std::strerror(error));
  return pid;
}

// Returns the raw status, to be read with WIFEXITED and its relatives, or nothing if the child
// still runs. A zero timeout checks once. Success reaps the child, so a second call for the same
// pid would fail in waitpid.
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

// Takes a child that has not been reaped yet. It gets five seconds to end by itself; SIGKILL
// cannot be caught, so the wait after it needs no limit.
int terminate(pid_t pid) {
  kill(pid, SIGTERM);
  if (const std::optional<int> status = wait_exit(pid, 5s)) return *status;
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// --- broker ----------------------------------------------------------------

Broker::Broker(const TempDir& dir, std::string user, const std::string& password)
    : dir_(dir.path()), config_(dir / "mosquitto.conf"), log_(dir / "mosquitto.log"), port_(free_port()) {
  // The password file must exist before start(), whose configuration refuses anonymous clients and
  // names this file.
  set_password(user, password, true);
}

void Broker::set_password(const std::string& user, const std::string& password, bool new_file) {
  // The password goes to mosquitto_passwd on its standard input, twice, as
  // at its prompt: never in an argument list.
  const std::filesystem::path password_file = dir_ / "passwd";
  std::vector<std::string> argv{find_program("mosquitto_passwd")};
  // With -c the program writes a new file and drops the users of an old one; without it the user
  // is added or gets a new password.
  if (new_file) argv.emplace_back("-c");
  argv.push_back(password_file.string());
  argv.push_back(user);
  std::array<int, 2> input = make_pipe();
  Fd read_end(input[0]);
  Fd write_end(input[1]);
  const Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  const pid_t pid = spawn(argv, base_environment(), dir_.string(), null.get(), null.get(), read_end.get());
  read_end.reset();
  const std::string answers = password + "\n" + password + "\n";
  if (::write(write_end.get(), answers.data(), answers.size()) != static_cast<ssize_t>(answers.size()))
    fail_errno("write to mosquitto_passwd");
  // Closing the last write end gives the program the end of its input after the two answers.
  write_end.reset();
  const std::optional<int> status = wait_exit(pid, 10s);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || std::filesystem::file_size(password_file) == 0)
    fail("mosquitto_passwd failed");
}

Broker::~Broker() { stop(); }

// Does nothing while a broker runs. After stop() it comes back on the same port with the same
// password file, so clients can find it again.
void Broker::start() {
  if (pid_ > 0) return;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string config = "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                         "allow_anonymous false\n"
                         "password_file " +
                         (dir_ / "passwd").string() +
                         "\n"
                         "persistence false\n"
                         "log_dest stderr\n";
    // Started as root the broker would switch to its own user before it
    // reads the password file, which it then could not open.
    if (geteuid() == 0) config += "user root\n";
    // Written anew for each attempt, because the port may have changed since the last one.
    write_file(config_, config);

    // Appending keeps the output of earlier attempts and of runs before a restart in the same log.
    const Fd log_fd(open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (log_fd.get() < 0) fail_errno("open broker log");
    pid_ = spawn({find_program("mosquitto"), "-c", config_.string()}, base_environment(), dir_.string(), log_fd.get(),
                 log_fd.get());
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (accepts_connections(port_)) {
        started_once_ = true;
        return;
      }
      // An early exit is noticed here instead of after the full ten seconds. The child is now
      // reaped, so its pid is forgotten and stop() cannot signal a stranger that got the same
      // number.
      if (const std::optional<int> status = wait_exit(pid_, 0s)) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // The pid is still set only if the broker ran until the deadline without accepting a
    // connection; another port would not help, so this fails at once. A broker that exited goes on
    // below.
    if (pid_ > 0) {
      terminate(pid_);
      pid_ = -1;
      fail("the broker did not come up; its log:\n" + log());
    }
    // Another process took the port between our choice and the broker's
    // bind; only the first start may move, later ones must keep the port.
    if (started_once_) fail("the broker could not listen again on port " + std::to_string(port_) + ":\n" + log());
    port_ = free_port();
  }
  fail("the broker could not find a port:\n" + log());
}

void Broker::stop() {
  // Stopping twice is harmless, as happens when TearDown is followed by the destructor.
  if (pid_ <= 0) return;
  terminate(pid_);
  pid_ = -1;
}

std::string Broker::log() const { return read_file(log_); }

// --- pseudo-terminals ------------------------------------------------------

Pty::Pty() {
  // The test keeps the slave side open too. On Linux, reads from the master fail once no one holds
  // the slave, so this lets the capture outlive a daemon that closes the port or is restarted.
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) fail_errno("openpty");
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Without blocking, write() can watch its deadline when the queue is full instead of hanging in
  // the system call.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  std::array<char, 128> name{};
  if (ttyname_r(slave_, name.data(), name.size()) != 0) fail("ttyname_r");
  path_ = name.data();
}

Pty::~Pty() {
  // The capture thread sees the flag after at most one 50 ms poll. It is joined before the
  // descriptors close, so it cannot read from a number that has been given to something else.
  stopping_ = true;
  if (capture_.joinable()) capture_.join();
  ::close(master_);
  ::close(slave_);
}

void Pty::write(std::string_view bytes) {
  // The limit is for the whole text, not for each piece of it.
  const auto deadline = Clock::now() + 60s;
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      // The terminal may take a part of the text; the rest is offered again.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) fail_errno("write to pseudo-terminal");
    if (Clock::now() >= deadline) fail("the pseudo-terminal's reader took nothing for a minute");
    // The slave's input queue is full until the daemon's next poll.
    pollfd room{master_, POLLOUT, 0};
    // Waits for room, but at most 100 ms, so that the deadline is looked at again.
    poll(&room, 1, 100);
  }
}

void Pty::start_capture() {
  // A second call keeps the running thread. Two readers would share out the bytes between them and
  // mix up their order.
  if (!capture_.joinable()) capture_ = std::thread([this] { capture_loop(); });
}

void Pty::capture_loop() {
  std::array<char, 4096> buffer{};
  while (!stopping_) {
    pollfd waiting{master_, POLLIN, 0};
    if (poll(&waiting, 1, 50) <= 0) continue;
    const ssize_t n = ::read(master_, buffer.data(), buffer.size());
    if (n <= 0) continue;
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex_);
      bytes_.append(buffer.data(), static_cast<std::size_t>(n));
      // One time for each byte keeps both stores the same length, so the index of a byte also
      // finds its time. Bytes from one read share a time.
      times_.insert(times_.end(), static_cast<std::size_t>(n), now);
    }
    changed_.notify_all();
  }
}

std::string Pty::received() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::vector<Clock::time_point> Pty::received_times() const {
  std::lock_guard lock(mutex_);
  return times_;
}

bool Pty::wait_for_bytes(std::size_t count, Clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  // The count is the total since the capture began, not the number of bytes that come during the
  // wait.
  return changed_.wait_for(lock, timeout, [&] { return bytes_.size() >= count; });
}

// --- daemon ----------------------------------------------------------------

Daemon::Daemon(const std::map<std::string, std::string>& env, const std::filesystem::path& cwd) {
  // The daemon gets exactly these variables; nothing is added from the test's own environment.
  std::vector<std::string> variables;
  for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
  std::array<int, 2> out = make_pipe();
  std::array<int, 2> err = make_pipe();
  started_ = Clock::now();
  pid_ = spawn({DUNECRAWLD_PATH}, variables, cwd.string(), out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  // Each thread owns its read end, which read_lines closes. There is one for each stream, so a
  // daemon that fills one pipe is not held up while the other is being read.
  out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd, out_, status_reaped_); });
  err_reader_ = std::thread([this, fd = err[0]] { read_lines(fd, err_, status_reaped_); });
}

Daemon::~Daemon() { stop(); }

void read_lines(int fd, LineLog& log, const std::atomic<bool>& reaped) {
  std::array<char, 4096> buffer{};
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    // The limit of 50 ms lets the loop look at the reaped flag even when nothing arrives.
    const int ready = poll(&waiting, 1, 50);
    // Once the program is reaped, what it wrote is in the pipe already; a
    // child it left behind may hold the pipe open, so we do not wait for
    // the end of the file.
    if (ready == 0 && reaped) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    log.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)), Clock::now());
  }
  log.close();
  ::close(fd);
}

// Picks the handler's lines out of the other output, beginning at a log index. It does not wait
// and may return fewer than asked, so tests first wait for the last line they expect. For
// pwm_command(1, 2, 100) the trace is gtypeTemp:1, gmodeTemp:2, gvalTemp:75.
std::vector<std::string> handler_trace(const LineLog& out, std::size_t from, std::size_t count) {
  std::vector<std::string> trace;
  const std::vector<Line> lines = out.lines();
  for (std::size_t i = from; i < lines.size() && trace.size() < count; ++i) {
    const std::string& text = lines[i].text;
    if (text.starts_with("gtypeTemp:") || text.starts_with("gmodeTemp:") || text.starts_with("gvalTemp:") ||
        text.starts_with("gpinTemp:"))
      trace.push_back(text);
  }
  return trace;
}

std::optional<int> Daemon::wait_exit(Clock::duration timeout) {
  // The status is kept, because a child can be reaped only once. The namespace is spelled out
  // since the member hides the free function of the same name.
  if (!status_) status_ = e2e::wait_exit(pid_, timeout);
  if (status_) status_reaped_ = true;
  return status_;
}

// True if the daemon was still running and had to be ended here; false if it had ended before, and
// on a repeated call.
bool Daemon::stop() {
  bool was_running = false;
  if (!status_) {
    status_ = e2e::wait_exit(pid_, 0s);
    if (!status_) {
      was_running = true;
      status_ = terminate(pid_);
    }
  }
  // Must be set before the joins: a reader whose pipe is held open by a leftover child stops only
  // because of this flag. After the joins both logs are complete.
  status_reaped_ = true;
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return was_running;
}

// --- MQTT client -----------------------------------------------------------

MqttClient::MqttClient(int port, const std::string& user, const std::string& password, std::string topic)
    : topic_(std::move(topic)) {
  static std::once_flag library;
  // The library's global set-up must run once in the process, however many clients a test makes.
  std::call_once(library, [] { mosquitto_lib_init(); });
  // Without an id a clean session is required, and each client gets an id of its own. The
  // callbacks receive this pointer back, so the object must stay at its address.
  client_ = mosquitto_new(nullptr, true, this);
  if (client_ == nullptr) fail("mosquitto_new");
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
  mosquitto_connect_callback_set(client_, on_connect);
  mosquitto_subscribe_callback_set(client_, on_subscribe);
  mosquitto_message_callback_set(client_, on_message);
  if (const int result = mosquitto_connect(client_, "127.0.0.1", port, 30); result != MOSQ_ERR_SUCCESS)
    fail(std::string("test client cannot connect: ") + mosquitto_strerror(result));
  // From here on the callbacks run on the library's thread, which is why the members they share
  // with the test are guarded by the mutex.
  if (const int result = mosquitto_loop_start(client_); result != MOSQ_ERR_SUCCESS)
    fail(std::string("mosquitto_loop_start: ") + mosquitto_strerror(result));
}

MqttClient::~MqttClient() {
  // The order matters: the disconnect lets the network thread end, loop_stop without force waits
  // for that, and only then can the client be freed with no callback still using this object.
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void MqttClient::on_connect(mosquitto* client, void* self, int result) {
  if (result != 0) return;
  const auto* me = static_cast<MqttClient*>(self);
  // Subscribing here rather than in the constructor repeats it after a reconnect, when the clean
  // session has lost the subscription. The no-local option of MQTT 5 keeps the client's own
  // commands out of the recorded messages.
  mosquitto_subscribe_v5(client, nullptr, me->topic_.c_str(), 0, MQTT_SUB_OPT_NO_LOCAL, nullptr);
}

void MqttClient::on_subscribe(mosquitto* /*client*/, void* self, int /*mid*/, int /*count*/, const int* /*granted*/) {
  auto* me = static_cast<MqttClient*>(self);
  {
    std::lock_guard lock(me->mutex_);
    // Counts acknowledgements over the client's whole life, so waiting for 2 means waiting for the
    // subscription after a reconnect.
    ++me->subscriptions_;
  }
  me->changed_.notify_all();
}

void MqttClient::on_message(mosquitto* /*client*/, void* self, const mosquitto_message* message) {
  auto* me = static_cast<MqttClient*>(self);
  // The message belongs to the library and is gone after the callback, so topic and payload are
  // copied. The payload has a length and no terminating zero.
  Message received{
      message->topic,
      std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
      Clock::now()};
  {
    std::lock_guard lock(me->mutex_);
    me->messages_.push_back(std::move(received));
  }
  me->changed_.notify_all();
}

bool MqttClient::wait_subscribed(int count, Clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return subscriptions_ >= count; });
}

void MqttClient::publish(std::string_view payload) {
  // Sent with quality of service 1 and not retained, so a daemon that subscribes later does not
  // get old commands. Success means that the library took the message, not that it has arrived.
  const int result = mosquitto_publish_v5(client_, nullptr, topic_.c_str(), static_cast<int>(payload.size()),
                                          payload.data(), 1, false, nullptr);
  if (result != MOSQ_ERR_SUCCESS) fail(std::string("publish: ") + mosquitto_strerror(result));
}

std::vector<Message> MqttClient::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::optional<std::size_t> MqttClient::wait_message(const std::function<bool(const Message&)>& match,
                                                    Clock::duration timeout, std::size_t from) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  std::size_t next = from;
  for (;;) {
    // The match function runs with the mutex held and should look only at the message it is given.
    for (; next < messages_.size(); ++next)
      if (match(messages_[next])) return next;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; next < messages_.size(); ++next)
        if (match(messages_[next])) return next;
      return std::nullopt;
    }
  }
}

// --- commands and frames ---------------------------------------------------

std::string pwm_command(int type, int mode, int val) {
  // Numbers go in without a range check, so tests can send values that do not fit in a byte, such
  // as type 259. The body for (1, 2, 100) is
  // {"pwm_ctrl":{"type":1,"mode":2,"val":100},"pin_setctrl":null}.
  return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":)" + std::to_string(type) + R"(,"mode":)" +
         std::to_string(mode) + R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":null}})";
}

std::string pin_command(int pin, int val) {
  // The counterpart for pins, with pwm_ctrl as null; a pin of 300 is sent as 300, and the tests
  // expect its low byte, 44, in the frame.
  return R"({"head":{"message_type":4},"body":{"pwm_ctrl":null,"pin_setctrl":{"pin":)" + std::to_string(pin) +
         R"(,"val":)" + std::to_string(val) + "}}}";
}

std::string plain_command(int code) {
  return R"({"head":{"message_type":)" + std::to_string(code) + R"(},"body":{"pwm_ctrl":null,"pin_setctrl":null}})";
}

std::vector<std::string> hex_of(const std::vector<Frame>& frames) {
  std::vector<std::string> hex;
  for (const Frame& frame : frames) hex.push_back(frame.hex);
  return hex;
}

std::string nmea(std::string_view body) {
  unsigned sum = 0;
  // The checksum is the exclusive or of the characters between the dollar sign and the star: for
  // "AB", 41 and 42 in hex give 03, so the sentence is "$AB*03" and a line end. The cast keeps the
  // sum within a byte, and so within two digits, where char is signed.
  for (const char c : body) sum ^= static_cast<unsigned char>(c);
  std::array<char, 3> digits{};
  std::snprintf(digits.data(), digits.size(), "%02X", sum);
  return "$" + std::string(body) + "*" + digits.data() + "\r\n";
}

std::string status_text(std::string_view ip, std::string_view lat, std::string_view lon, int flag) {
  // wait_status compares whole payloads, so the order of the members and the absence of spaces
  // matter here.
  return R"({"body":{"ip":")" + std::string(ip) + R"(","ID":")" + device_id + R"(","N":")" + std::string(lat) +
         R"(","E":")" + std::string(lon) + R"("},"head":{"message_type":)" + std::to_string(flag) + "}}";
}

std::vector<pid_t> zombie_children(pid_t parent) {
  std::vector<pid_t> zombies;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // In /proc the folders named by digits alone are the processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (command) state ppid ...": the command may hold spaces and
    // parentheses, so the fields are read after the last ')'.
    const std::string stat = read_file(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    // A process that ended since the listing gives empty text and is skipped here.
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent && state == 'Z') zombies.push_back(std::stoi(name));
  }
  return zombies;
}

// --- fixture ---------------------------------------------------------------

E2eTest::E2eTest() : broker(dir, broker_user, broker_password) {}

void E2eTest::SetUp() {
  broker.start();
  // Capturing before a daemon exists gives the bytes their time of arrival instead of the time at
  // which a test first asks.
  control.start_capture();
}

void E2eTest::TearDown() {
  // Comes first, while the broker still runs, and may itself add failures, so the check that
  // prints the broker's log has to follow it.
  stop_daemon();
  mqtt_.reset();
  if (HasFailure()) std::fprintf(stderr, "broker log:\n%s\n", broker.log().c_str());
  broker.stop();
}

std::map<std::string, std::string> E2eTest::daemon_env() const {
  std::map<std::string, std::string> env;
  for (const std::string& variable : base_environment()) {
    // Split at the first equals sign, as the sanitizer settings contain more of them in their
    // values.
    const std::size_t equals = variable.find('=');
    env[variable.substr(0, equals)] = variable.substr(equals + 1);
  }
  env["DUNECRAWL_BROKER_HOST"] = "127.0.0.1";
  env["DUNECRAWL_BROKER_PORT"] = std::to_string(broker.port());
  env["DUNECRAWL_BROKER_USER"] = broker_user;
  env["DUNECRAWL_BROKER_PASSWORD"] = broker_password;
  env["DUNECRAWL_CONTROL_PORT"] = control.path();
  env["DUNECRAWL_GPS_PORT"] = gps.path();
  return env;
}

// Ends and checks a daemon that is still there. The new one has empty logs, so indices into the
// old logs are void, while the control port's bytes go on counting. A change without a value
// removes the variable, which differs from setting it to empty text.
Daemon& E2eTest::start_daemon(const std::map<std::string, std::optional<std::string>>& changes) {
  stop_daemon();
  std::map<std::string, std::string> env = daemon_env();
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  daemon = std::make_unique<Daemon>(env, dir.path());
  return *daemon;
}

void E2eTest::stop_daemon() {
  if (!daemon) return;
  // Asked before stop(), which reaps the daemon itself: an end the test has already seen is
  // expected, one that only stop() discovers is a failure.
  const bool seen_exit = daemon->exited();
  const bool was_running = daemon->stop();
  if (!seen_exit && !was_running) ADD_FAILURE() << "the daemon ended before the test stopped it";
  // Read after stop() has joined the readers, so the searches below cover all that was recorded.
  const std::string out = daemon->out().text();
  const std::string err = daemon->err().text();
  EXPECT_EQ(out.find(broker_password), std::string::npos) << "the password shows on standard output";
  EXPECT_EQ(err.find(broker_password), std::string::npos) << "the password shows on standard error";
  for (const char* report : {"Sanitizer", "runtime error:"})
    EXPECT_EQ(err.find(report), std::string::npos) << "sanitizer report from the daemon:\n" << err;
  if (HasFailure()) {
    std::fprintf(stderr, "daemon standard output (last lines):\n%s", tail(daemon->out().lines(), 60).c_str());
    std::fprintf(stderr, "daemon standard error (last lines):\n%s", tail(daemon->err().lines(), 30).c_str());
  }
  daemon.reset();
}

MqttClient& E2eTest::mqtt() {
  if (!mqtt_) {
    mqtt_ = std::make_unique<MqttClient>(broker.port(), broker_user, broker_password, device_id);
    // Messages sent before the subscription is in force would be missed, so the client is handed
    // out only after it.
    if (!mqtt_->wait_subscribed(1, 10s)) fail("the test client's subscription was not granted");
  }
  return *mqtt_;
}

void E2eTest::wait_until_commands_are_taken() {
  if (!daemon) fail("no daemon");
  mqtt();
  if (!daemon->out().wait_for("Connected to broker", 20s)) fail("the daemon did not connect to the broker");
  // The daemon drops commands while its monotonic clock, in whole seconds,
  // is at most its start second + 4. It reads that clock before its first
  // output, so the start second is at most the second of that output, and
  // commands are taken from 5 seconds after that second on. (steady_clock
  // is CLOCK_MONOTONIC, the daemon's clock.)
  const std::optional<Clock::time_point> first = daemon->out().first_output();
  if (!first) fail("the daemon printed nothing");
  const auto start_second = std::chrono::floor<std::chrono::seconds>(first->time_since_epoch());
  // With the first output at 100.7 s the start second is at most 100, commands are dropped through
  // second 104, and the sleep ends at 105.05 s. If that time has passed, it returns at once.
  std::this_thread::sleep_until(Clock::time_point(start_second + 5s + 50ms));
}

std::size_t E2eTest::command_and_wait(std::string_view command, std::string_view trace) {
  // Taken before publishing, so a quick answer is not missed and the same trace from an earlier
  // command does not count.
  const std::size_t from = daemon->out().size();
  publish(command);
  const std::optional<std::size_t> line = daemon->out().wait_for(trace, 10s, from);
  if (!line) fail("no \"" + std::string(trace) + "\" after the command " + std::string(command));
  return *line;
}

std::vector<Frame> E2eTest::control_frames() const {
  const std::string bytes = control.received();
  // Copied after the bytes: the capture may go on between the two calls, and the later copy then
  // has at least one time for each byte of the earlier.
  const std::vector<Clock::time_point> times = control.received_times();
  std::vector<Frame> frames;
  // Frames are cut every five bytes from the very first one, without looking for AA, so one byte
  // too many or too few shifts all that follow. Twelve bytes give two full frames and one of two
  // bytes.
  for (std::size_t at = 0; at < bytes.size(); at += 5) {
    std::string hex;
    const std::size_t end = std::min(at + 5, bytes.size());
    for (std::size_t i = at; i < end; ++i) {
      std::array<char, 4> byte{};
      std::snprintf(byte.data(), byte.size(), "%02X", static_cast<unsigned char>(bytes[i]));
      if (!hex.empty()) hex += ' ';
      hex += byte.data();
    }
    // A frame has the time of its last byte, when it was complete.
    frames.push_back({hex, times[end - 1]});
  }
  return frames;
}

bool E2eTest::wait_for_frames(std::size_t count, Clock::duration timeout) const {
  // Counts all frames since the capture began, so a test adds the number it had before: three
  // frames are 15 bytes.
  return control.wait_for_bytes(count * 5, timeout);
}

std::string E2eTest::daemon_ip() const {
  const std::optional<std::size_t> line = daemon->out().wait_for("ip:", 10s);
  if (!line) fail("no \"ip:\" line");
  const std::string text = daemon->out().lines()[*line].text;
  // Skips the three characters of the label; the rest of the line is the address.
  return text.substr(text.find("ip:") + 3);
}

std::optional<std::size_t> E2eTest::wait_status(std::string_view text, Clock::duration timeout, std::size_t from) {
  // The payload must equal the text exactly. A client first created by this call sees no earlier
  // messages, so a test that needs them calls mqtt() beforehand.
  return mqtt().wait_message([&](const Message& message) { return message.payload == text; }, timeout, from);
}

}  // namespace e2e
