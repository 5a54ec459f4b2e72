#include "faults_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace faults {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }
[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

bool accepts_connections(int port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) fail_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(sock);
  return connected;
}

std::vector<std::string> tool_environment() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin")};
}

// Runs a tool to its end with its output in `log`; throws unless it exits 0.
void run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
              const std::filesystem::path& log) {
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) fail_errno("open " + log.string());
  const pid_t pid = spawn(argv, tool_environment(), cwd.string(), out, out);
  close(out);
  const std::optional<int> status = wait_exit(pid, 60s);
  if (!status) {
    terminate(pid);
    fail(argv[0] + " did not finish");
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) fail(argv[0] + " failed:\n" + read_file(log));
}

}  // namespace

bool daemon_is_sanitized() { return std::string_view(DUNECRAWL_DAEMON_SANITIZER) != ""; }

// --- /proc -----------------------------------------------------------------

std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // "pid (command) state ...": the command may hold spaces and parentheses.
  const std::size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return {};
  std::istringstream in(stat.substr(close_paren + 1));
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

double cpu_seconds(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(pid);
  // utime and stime are fields 14 and 15 of proc(5), after pid and comm.
  if (fields.size() < 14) fail("no /proc stat for " + std::to_string(pid));
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> descriptors;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code gone;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), gone);
    if (!gone) descriptors[std::stoi(entry.path().filename().string())] = target.string();
  }
  return descriptors;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> fields = stat_fields(std::stoi(name));
    if (fields.size() > 1 && fields[0] != "Z" && std::stoi(fields[1]) == parent) children.push_back(std::stoi(name));
  }
  return children;
}

std::string proc_text(pid_t pid, std::string_view name) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/" + std::string(name));
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// --- broker ----------------------------------------------------------------

Mosquitto::Mosquitto(const TempDir& dir, int port, const std::filesystem::path& cafile,
                     const std::vector<TlsListener>& tls)
    : dir_(dir.path()), config_(dir / "faults-mosquitto.conf"), log_(dir / "faults-mosquitto.log"), port_(port) {
  std::string config = "listener " + std::to_string(port) + " 127.0.0.1\n";
  for (const TlsListener& listener : tls) {
    config += "listener " + std::to_string(listener.port) + " 127.0.0.1\n";
    config += "cafile " + cafile.string() + "\n";
    config += "certfile " + listener.certfile.string() + "\n";
    config += "keyfile " + listener.keyfile.string() + "\n";
    if (listener.require_certificate) config += "require_certificate true\n";
    tls_ports_.push_back(listener.port);
  }
  // The password file is the fixture broker's, made in the same folder.
  config +=
      "allow_anonymous false\n"
      "password_file " +
      (dir_ / "passwd").string() +
      "\n"
      "persistence false\n"
      "log_dest stderr\n"
      "log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type subscribe\n"
      // By default the broker drops QoS 0 messages for a subscriber
      // that has 1000 waiting; the load tests count every command.
      "max_queued_messages 0\n";
  // Started as root the broker would switch to its own user before it reads
  // the password file, which it then could not open.
  if (geteuid() == 0) config += "user root\n";
  write_file(config_, config);
}

Mosquitto::~Mosquitto() { stop(); }

void Mosquitto::start() {
  if (pid_ > 0) return;
  const int log_fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) fail_errno("open broker log");
  pid_ = spawn({find_program("mosquitto"), "-c", config_.string()}, tool_environment(), dir_.string(), log_fd, log_fd);
  close(log_fd);
  std::vector<int> ports = tls_ports_;
  ports.push_back(port_);
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (std::all_of(ports.begin(), ports.end(), accepts_connections)) return;
    if (wait_exit(pid_, 0s)) {
      pid_ = -1;
      fail("the broker ended at start; its log:\n" + log());
    }
  }
  stop();
  fail("the broker did not come up; its log:\n" + log());
}

void Mosquitto::stop(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  if (!wait_exit(pid_, 10s)) terminate(pid_);
  pid_ = -1;
}

std::string Mosquitto::log() const { return read_file(log_); }

bool Mosquitto::wait_for_log(std::string_view needle, std::size_t count, Clock::duration timeout) const {
  for (const auto deadline = Clock::now() + timeout;; std::this_thread::sleep_for(50ms)) {
    const std::string text = log();
    std::size_t found = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
      ++found;
    if (found >= count) return true;
    if (Clock::now() >= deadline) return false;
  }
}

std::optional<std::string> Mosquitto::client_with_keep_alive(int keep_alive, Clock::duration timeout) const {
  // "New client connected from 127.0.0.1:40122 as auto-6C0E... (p5, c1, k60, u'rover')."
  const std::string mark = ", k" + std::to_string(keep_alive) + ",";
  for (const auto deadline = Clock::now() + timeout;; std::this_thread::sleep_for(50ms)) {
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      const std::size_t as = line.find(" as ");
      if (line.find("New client connected") == std::string::npos || line.find(mark) == std::string::npos ||
          as == std::string::npos)
        continue;
      const std::size_t end = line.find(" (", as + 4);
      if (end != std::string::npos) return line.substr(as + 4, end - as - 4);
    }
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

void FaultTest::use_tls(std::filesystem::path cafile, std::vector<TlsListener> listeners) {
  cafile_ = std::move(cafile);
  tls_ = std::move(listeners);
}

void FaultTest::SetUp() {
  // In place of the fixture's broker, on its port: the fixture's client and
  // the daemon's environment point there.
  mosquitto = std::make_unique<Mosquitto>(dir, broker.port(), cafile_, tls_);
  mosquitto->start();
  control.start_capture();
}

void FaultTest::TearDown() {
  E2eTest::TearDown();
  if (HasFailure()) {
    std::string log = mosquitto->log();
    if (log.size() > 8000) log.erase(0, log.size() - 8000);
    std::fprintf(stderr, "mosquitto log (last part):\n%s\n", log.c_str());
  }
  mosquitto.reset();
}

// --- certificates ----------------------------------------------------------

TestPki::TestPki(const std::filesystem::path& folder) : dir_(folder) {
  std::filesystem::create_directories(dir_);
  make_ca("ca", "dunecrawl test CA");
  make_ca("untrusted-ca", "nobody's CA");
  make_signed("localhost", "ca", "localhost", "subjectAltName=DNS:localhost");
  make_signed("elsewhere", "ca", "broker.elsewhere.example", "subjectAltName=DNS:broker.elsewhere.example");
  make_signed("client", "ca", "dunecrawl0005", "extendedKeyUsage=clientAuth");
  make_signed("untrusted-client", "untrusted-ca", "dunecrawl0005", "extendedKeyUsage=clientAuth");
}

void TestPki::openssl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{find_program("openssl")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  run_tool(argv, dir_, dir_ / "openssl.log");
}

void TestPki::make_ca(const std::string& name, const std::string& cn) const {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
           "/CN=" + cn, "-keyout", name + ".key", "-out", name + ".crt"});
}

void TestPki::make_signed(const std::string& name, const std::string& ca, const std::string& cn,
                          const std::string& extensions) const {
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + cn,
           "-keyout", name + ".key", "-out", name + ".csr"});
  write_file(dir_ / (name + ".ext"), extensions + "\n");
  openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial", "-days",
           "2", "-extfile", name + ".ext", "-out", name + ".crt"});
}

// --- pseudo-terminals ------------------------------------------------------

PeerPty::PeerPty(std::filesystem::path link) : link_(std::move(link)) {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) fail_errno("openpty");
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  std::array<char, 128> name{};
  if (ttyname_r(slave_, name.data(), name.size()) != 0) fail("ttyname_r");
  std::error_code none;
  std::filesystem::remove(link_, none);
  std::filesystem::create_symlink(name.data(), link_);
}

PeerPty::~PeerPty() { hang_up(); }

void PeerPty::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n <= 0) fail_errno("write to pseudo-terminal");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PeerPty::drain() {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(master_, buffer.data(), buffer.size());
    if (n <= 0) return;
    received_.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::string PeerPty::wait_for_bytes(std::size_t count, Clock::duration timeout) {
  for (const auto deadline = Clock::now() + timeout; master_ >= 0; std::this_thread::sleep_for(20ms)) {
    drain();
    if (received_.size() >= count || Clock::now() >= deadline) break;
  }
  return received_;
}

std::string PeerPty::received() {
  if (master_ >= 0) drain();
  return received_;
}

void PeerPty::hang_up() {
  // The test's own slave descriptor only kept the terminal from hanging up
  // before the daemon opened it.
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) {
    drain();
    close(master_);
  }
  slave_ = master_ = -1;
}

// --- the daemon under another program ------------------------------------

ProgramRun::ProgramRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::filesystem::path& cwd) {
  std::vector<std::string> variables;
  for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe2(out.data(), O_CLOEXEC) != 0 || pipe2(err.data(), O_CLOEXEC) != 0) fail_errno("pipe2");
  pid_ = spawn(argv, variables, cwd.string(), out[1], err[1]);
  close(out[1]);
  close(err[1]);
  out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd, out_, reaped_); });
  err_reader_ = std::thread([this, fd = err[0]] { read_lines(fd, err_, reaped_); });
}

ProgramRun::~ProgramRun() { stop(5s); }

bool ProgramRun::running() {
  if (!status_) status_ = wait_exit(pid_, 0s);
  return !status_;
}

int ProgramRun::stop(Clock::duration grace) {
  if (!status_) {
    kill(pid_, SIGTERM);
    status_ = wait_exit(pid_, grace);
    if (!status_) status_ = terminate(pid_);
  }
  reaped_ = true;
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return *status_;
}

Background::Background(std::function<void(const std::atomic<bool>& stopping)> body)
    : thread_([this, body = std::move(body)] { body(stopping_); }) {}

void Background::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

// --- misc ------------------------------------------------------------------

void wait_for_grace_end(Clock::time_point first_output) {
  // Commands are taken from 5 s after the second of the daemon's first
  // output on (the daemon reads the same monotonic clock before it).
  const auto start_second = std::chrono::floor<std::chrono::seconds>(first_output.time_since_epoch());
  std::this_thread::sleep_until(Clock::time_point(start_second + 5s + 50ms));
}

std::vector<std::string> frames_of(std::string_view bytes) {
  std::vector<std::string> frames;
  for (std::size_t at = 0; at < bytes.size(); at += 5) {
    std::string hex;
    for (std::size_t i = at; i < std::min(at + 5, bytes.size()); ++i) {
      std::array<char, 4> byte{};
      std::snprintf(byte.data(), byte.size(), "%02X", static_cast<unsigned char>(bytes[i]));
      if (!hex.empty()) hex += ' ';
      hex += byte.data();
    }
    frames.push_back(hex);
  }
  return frames;
}

std::string pwm_frame(int type, int mode, int value) {
  return frames_of(
      std::string{'\xAA', static_cast<char>(type), static_cast<char>(mode), static_cast<char>(value), '\xFE'})[0];
}

bool whole_frames(std::string_view bytes) {
  if (bytes.size() % 5 != 0) return false;
  for (std::size_t at = 0; at < bytes.size(); at += 5) {
    if (static_cast<unsigned char>(bytes[at]) != 0xAA || static_cast<unsigned char>(bytes[at + 4]) != 0xFE)
      return false;
  }
  return true;
}

}  // namespace faults
