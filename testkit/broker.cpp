/*
 * Runs a mosquitto process on loopback ports and reads what it did from its log. Accounts go
 * through mosquitto_passwd into a password file before the launch. Each start then builds the
 * configuration text anew from the settings and the chosen ports, launches the broker and polls
 * the ports until they accept connections. The broker logs to standard error, which is sent to one
 * file that grows across restarts, and the waiting methods poll that file. The ports are kept in
 * the object, so that a restart can use them again.
 */
#include "testkit/broker.h"

#include "testkit/error.h"
#include "testkit/fd.h"
#include "testkit/files.h"
#include "testkit/ports.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <sstream>

namespace testkit {

namespace {

// Counts matches that do not overlap, since the search resumes after the whole needle: "aa" in
// "aaaa" gives 2, found at 0 and 2.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t found = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++found;
  return found;
}

}  // namespace

Broker::Broker(const std::filesystem::path& dir, BrokerConfig config)
    : dir_(dir),
      config_file_(dir / "mosquitto.conf"),
      password_file_(dir / "passwd"),
      log_(dir / "mosquitto.log"),
      config_(std::move(config)) {
  // Chosen here rather than in start(), so that port() has a value to hand out before the broker
  // runs.
  port_ = free_port();
  for (const Account& account : config_.accounts) set_password(account.user, account.password);
}

Broker::~Broker() { stop(); }

void Broker::choose_missing_ports() {
  // Zero marks a port not chosen yet. One that is set stays, so a restart keeps it and a caller
  // may fix a TLS port in advance.
  if (config_.websockets_http_dir && websockets_port_ == 0) websockets_port_ = free_port();
  for (TlsListener& listener : config_.tls)
    if (listener.port == 0) listener.port = free_port();
}

void Broker::set_password(const std::string& user, const std::string& password) {
  // The password goes to mosquitto_passwd on its standard input, twice, as
  // at its prompt: never in an argument list.
  std::vector<std::string> argv{find_program("mosquitto_passwd")};
  // With -c mosquitto_passwd creates the file and would overwrite an existing one, losing the
  // other accounts, so it is passed only while there is no file.
  if (!std::filesystem::exists(password_file_)) argv.emplace_back("-c");
  argv.push_back(password_file_.string());
  argv.push_back(user);
  std::array<int, 2> input{};
  // Close-on-exec keeps the child from inheriting the write end; holding that open itself, it
  // would not see the end of its input.
  if (pipe2(input.data(), O_CLOEXEC) != 0) fail_errno("pipe2");
  Fd read_end(input[0]);
  Fd write_end(input[1]);
  const pid_t pid = spawn({.argv = argv, .env = base_environment(), .cwd = dir_, .stdin_fd = read_end.get()});
  read_end.reset();
  const std::string answers = password + "\n" + password + "\n";
  const bool written = ::write(write_end.get(), answers.data(), answers.size()) == static_cast<ssize_t>(answers.size());
  write_end.reset();
  const std::optional<int> status = testkit::wait_exit(pid, 10s);
  if (!status) terminate(pid);
  // Exit status 0 is not enough: an empty password file also counts as a failure, as do a short
  // write and a program still running after 10 s.
  if (!written || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 ||
      std::filesystem::file_size(password_file_) == 0)
    fail("mosquitto_passwd failed");
}

std::string Broker::configuration() const {
  // mosquitto applies a listener option to the listener line read last, so each listener's
  // certificate lines must directly follow it.
  std::string text = "listener " + std::to_string(port_) + " 127.0.0.1\n";
  for (const TlsListener& listener : config_.tls) {
    text += "listener " + std::to_string(listener.port) + " 127.0.0.1\n";
    text += "cafile " + config_.cafile.string() + "\n";
    text += "certfile " + listener.certfile.string() + "\n";
    text += "keyfile " + listener.keyfile.string() + "\n";
    if (listener.require_certificate) text += "require_certificate true\n";
  }
  if (config_.websockets_http_dir) {
    // Without an address family, mosquitto 2.0.11 binds a WebSockets
    // listener to every interface whatever its address; with one, it keeps
    // to loopback.
    text += "listener " + std::to_string(websockets_port_) +
            " 127.0.0.1\n"
            "protocol websockets\n"
            "socket_domain ipv4\n"
            "http_dir " +
            config_.websockets_http_dir->string() + "\n";
  }
  if (config_.accounts.empty()) {
    text += "allow_anonymous true\n";
  } else {
    text += "allow_anonymous false\npassword_file " + password_file_.string() + "\n";
  }
  // Without persistence, sessions and retained messages are gone after a restart.
  text +=
      "persistence false\n"
      "log_dest stderr\n"
      "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  if (config_.log_subscriptions) text += "log_type subscribe\n";
  // Started as root the broker would switch to its own user before it
  // reads the password file, which that user may not read.
  if (geteuid() == 0) text += "user root\n";
  // An extra line that sets a listener option lands on the last listener written above: the
  // WebSockets one if there is one, else the last TLS one, else the plain one.
  for (const std::string& line : config_.extra) text += line + "\n";
  return text;
}

std::vector<int> Broker::ports() const {
  std::vector<int> all{port_};
  if (websockets_port_ != 0) all.push_back(websockets_port_);
  for (const TlsListener& listener : config_.tls) all.push_back(listener.port);
  return all;
}

void Broker::start() {
  if (process_.running()) return;
  choose_missing_ports();
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start_once()) {
      // From here on the ports are fixed, since clients may already have been told them.
      started_once_ = true;
      return;
    }
    // Another process took a port between our choice and the broker's
    // bind; only the first start may move, later ones must keep the ports.
    if (started_once_) fail("the broker could not listen again on its ports:\n" + log_tail());
    port_ = free_port();
    if (websockets_port_ != 0) websockets_port_ = free_port();
  }
  fail("the broker could not find a port:\n" + log_tail());
}

// True once every listener accepts connections; false when the broker
// ended at start (a port was taken).
bool Broker::start_once() {
  write_file(config_file_, configuration());
  const Fd log_fd(open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (log_fd.get() < 0) fail_errno("open " + log_.string());
  process_.start({.argv = {find_program("mosquitto"), "-c", config_file_.string()},
                  .env = base_environment(),
                  .cwd = dir_,
                  .stdout_fd = log_fd.get(),
                  .stderr_fd = log_fd.get()});
  const std::vector<int> listening = ports();
  // A broker that exits early gives false, so that start() can decide on another attempt; one that
  // keeps running but is not reachable within 10 s is stopped and reported as a failure.
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (std::all_of(listening.begin(), listening.end(), accepts_connections)) return true;
    if (!process_.running()) return false;
  }
  process_.stop();
  fail("the broker did not come up; its log:\n" + log_tail());
}

void Broker::stop(int signal) {
  if (!process_.running()) return;
  process_.signal(signal);
  if (!process_.wait_exit(10s)) process_.stop();
}

std::string Broker::log() const { return read_file(log_); }

std::string Broker::log_tail(std::size_t bytes) const {
  std::string text = log();
  // Cuts by bytes, so the result may begin in the middle of a line: of 10000 bytes with a limit of
  // 8000, the first 2000 go.
  if (text.size() > bytes) text.erase(0, text.size() - bytes);
  return text;
}

bool Broker::wait_for_log(std::string_view needle, std::size_t count, Clock::duration timeout) const {
  // The log is read before the deadline is checked, so even a zero timeout looks once. Matches
  // from before a restart count too, because the file is appended to.
  for (const auto deadline = Clock::now() + timeout;; std::this_thread::sleep_for(50ms)) {
    if (occurrences(log(), needle) >= count) return true;
    if (Clock::now() >= deadline) return false;
  }
}

std::optional<std::string> Broker::client_with_keep_alive(int keep_alive, Clock::duration timeout) const {
  // "New client connected from 127.0.0.1:40122 as auto-6C0E... (p5, c1, k60, u'rover')."
  const std::string mark = ", k" + std::to_string(keep_alive) + ",";
  for (const auto deadline = Clock::now() + timeout;; std::this_thread::sleep_for(50ms)) {
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      const std::size_t as = line.find(" as ");
      if (line.find("New client connected") == std::string::npos || line.find(mark) == std::string::npos ||
          as == std::string::npos)
        continue;
      // The identifier lies between " as ", 4 characters long, and the next " (". A line still
      // being written may lack the latter; it is passed over and read again in the next round.
      const std::size_t end = line.find(" (", as + 4);
      if (end != std::string::npos) return line.substr(as + 4, end - as - 4);
    }
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

}  // namespace testkit
