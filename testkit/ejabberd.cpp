#include "testkit/ejabberd.h"

#include "testkit/clock.h"
#include "testkit/error.h"
#include "testkit/fd.h"
#include "testkit/files.h"
#include "testkit/ports.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

namespace testkit {

struct EjabberdCluster::Node {
  std::string name;  // NAME@localhost
  std::filesystem::path dir;
  int port = 0;
  Process process;
};

namespace {

// Where Debian keeps ejabberd's Erlang applications: a folder of the
// machine's multiarch library folder, which the VM must be told.
std::filesystem::path find_erlang_libraries() {
  for (const auto& folder : std::filesystem::directory_iterator("/usr/lib")) {
    if (!folder.is_directory()) continue;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path(), error))
      if (entry.path().filename().string().starts_with("ejabberd-")) return folder.path();
  }
  fail("ejabberd not found (install the package ejabberd)");
}

// `argv` under setpriv, which asks the kernel to end the program when the
// rig's thread that started it ends: a rig that crashes or is killed would
// otherwise leave its nodes and its epmd running for good. setpriv execs
// the program, and the VM execs itself in turn, so the ID stays the one the
// rig signals.
std::vector<std::string> ended_with_rig(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {find_program("setpriv"), "--pdeathsig", "TERM", "--"});
  return argv;
}

std::string random_cookie() {
  std::random_device seed;
  return "dunecrawl" + std::to_string(seed()) + std::to_string(seed());
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t found = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++found;
  return found;
}

// An Erlang binary holding `text`, which must need no escapes.
std::string binary(std::string_view text) { return "<<\"" + std::string(text) + "\">>"; }

}  // namespace

EjabberdCluster::EjabberdCluster(const std::filesystem::path& dir, std::vector<Account> accounts,
                                 std::size_t node_count)
    : dir_(dir),
      accounts_(std::move(accounts)),
      cookie_(random_cookie()),
      erlang_libraries_(find_erlang_libraries()),
      epmd_port_(free_port()) {
  for (std::size_t i = 0; i < node_count; ++i) {
    auto node = std::make_unique<Node>();
    const std::string letter(1, static_cast<char>('a' + i));
    // The name only has to be unique under this cluster's own epmd.
    node->name = "dunecrawl-" + letter + "@localhost";
    node->dir = dir_ / ("ejabberd-" + letter);
    node->port = free_port();
    std::filesystem::create_directories(node->dir / "spool");
    std::filesystem::create_directories(node->dir / "logs");
    nodes_.push_back(std::move(node));
  }
}

EjabberdCluster::~EjabberdCluster() {
  for (const auto& node : nodes_) node->process.stop(10s);
  epmd_.stop();
}

void EjabberdCluster::write_config(const Node& node) const {
  // Only the MQTT broker: no XMPP listeners, no other modules.
  write_file(node.dir / "ejabberd.yml",
             "hosts: [localhost]\n"
             "loglevel: info\n"
             "auth_method: internal\n"
             "listen:\n"
             "  - port: " +
                 std::to_string(node.port) +
                 "\n"
                 "    ip: \"127.0.0.1\"\n"
                 "    module: mod_mqtt\n"
                 "modules:\n"
                 "  mod_mqtt: {}\n");
}

void EjabberdCluster::launch(Node& node) {
  write_config(node);
  const Fd out(open((node.dir / "vm.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (out.get() < 0) fail_errno("open " + (node.dir / "vm.log").string());
  std::vector<std::string> env = base_environment();
  env.push_back("HOME=" + node.dir.string());
  env.push_back("ERL_EPMD_PORT=" + std::to_string(epmd_port_));
  env.push_back("ERL_LIBS=" + erlang_libraries_.string());
  env.push_back("ERL_CRASH_DUMP_BYTES=0");
  env.push_back("EJABBERD_CONFIG_PATH=" + (node.dir / "ejabberd.yml").string());
  env.push_back("EJABBERD_LOG_PATH=" + (node.dir / "logs" / "ejabberd.log").string());
  // As ejabberdctl starts it, less the process limits a test does not need.
  node.process.start(
      {.argv = ended_with_rig({find_program("erl"), "-sname", node.name, "-setcookie", cookie_, "-kernel",
                               "inet_dist_use_interface", "{127,0,0,1}", "-noinput", "-mnesia", "dir",
                               "\"" + (node.dir / "spool").string() + "\"", "-s", "ejabberd"}),
       .env = env,
       .cwd = node.dir,
       .stdout_fd = out.get(),
       .stderr_fd = out.get()});
}

void EjabberdCluster::wait_until_listening(Node& node) {
  for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    if (accepts_connections(node.port)) return;
    if (!node.process.running()) fail("ejabberd node " + node.name + " ended at start:\n" + log_tail());
  }
  fail("ejabberd node " + node.name + " did not take connections:\n" + log_tail());
}

std::string EjabberdCluster::call(const Node& node, const std::string& module, const std::string& function,
                                  const std::string& arguments) {
  // A caller that could not reach the node (its distribution still coming
  // up, or a connection setup that timed out on a loaded machine) made no
  // call: asking again is safe.
  for (int attempt = 1;; ++attempt) {
    std::string answer = call_once(node, module, function, arguments);
    if (answer != "{badrpc,nodedown}" || attempt == 5) return answer;
    std::this_thread::sleep_for(1s);
  }
}

std::string EjabberdCluster::call_once(const Node& node, const std::string& module, const std::string& function,
                                       const std::string& arguments) {
  const std::filesystem::path answer = dir_ / ("ejabberd-call-" + std::to_string(++calls_));
  const Fd out(open(answer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) fail_errno("open " + answer.string());
  const std::string expression = "io:format(\"~p~n\", [rpc:call('" + node.name + "', " + module + ", " + function +
                                 ", [" + arguments + "])]), halt().";
  std::vector<std::string> env = base_environment();
  env.push_back("HOME=" + dir_.string());
  env.push_back("ERL_EPMD_PORT=" + std::to_string(epmd_port_));
  Process caller({.argv = {find_program("erl"), "-noshell", "-hidden", "-sname",
                           "dunecrawl-call-" + std::to_string(calls_) + "@localhost", "-setcookie", cookie_, "-kernel",
                           "inet_dist_use_interface", "{127,0,0,1}", "-eval", expression},
                  .env = env,
                  .cwd = dir_,
                  .stdout_fd = out.get(),
                  .stderr_fd = out.get()});
  // Joining copies the other node's tables: seconds on a loaded machine.
  const std::optional<int> status = caller.wait_exit(180s);
  std::string text = read_file(answer);
  if (!status) fail(module + ":" + function + " on " + node.name + " did not return within 180 s: " + text);
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    fail(module + ":" + function + " on " + node.name + " failed (wait status " + std::to_string(*status) +
         "): " + text);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void EjabberdCluster::start() {
  epmd_.start(
      {.argv = ended_with_rig({find_program("epmd"), "-port", std::to_string(epmd_port_), "-address", "127.0.0.1"}),
       .env = base_environment(),
       .cwd = dir_});
  for (const auto deadline = Clock::now() + 10s; !accepts_connections(epmd_port_); std::this_thread::sleep_for(20ms)) {
    if (!epmd_.running() || Clock::now() >= deadline) fail("epmd did not start on its port");
  }
  // The nodes start side by side: each takes seconds.
  for (const auto& node : nodes_) launch(*node);
  for (const auto& node : nodes_) wait_until_listening(*node);
  const Node& first = *nodes_.front();
  for (const auto& node : nodes_) wait_until_booted(*node);
  for (std::size_t i = 1; i < nodes_.size(); ++i) {
    Node& node = *nodes_[i];
    const std::string joined = call(node, "ejabberd_admin", "join_cluster", binary(first.name));
    if (joined != "ok") fail(node.name + " did not join the cluster: " + joined);
    // Joining restarts the node's services, its listener among them.
    wait_until_listening(node);
  }
  for (const Account& account : accounts_) {
    const std::string registered =
        call(first, "ejabberd_admin", "register",
             binary(account.user) + ", " + binary("localhost") + ", " + binary(account.password));
    if (!registered.starts_with("{ok,")) fail("could not register " + account.user + ": " + registered);
  }
}

// The MQTT listener comes up before the VM has run the rest of its boot;
// joining a cluster before then fails (the applications it restarts are
// not all started yet).
void EjabberdCluster::wait_until_booted(const Node& node) {
  for (const auto deadline = Clock::now() + 60s;; std::this_thread::sleep_for(200ms)) {
    const std::string status = call(node, "init", "get_status", "");
    if (status == "{started,started}") return;
    if (Clock::now() >= deadline) fail("ejabberd node " + node.name + " did not finish its boot: " + status);
  }
}

void EjabberdCluster::stop_node(std::size_t node, int signal) {
  Process& process = nodes_.at(node)->process;
  if (!process.running()) return;
  process.signal(signal);
  if (!process.wait_exit(30s)) process.stop();
}

void EjabberdCluster::start_node(std::size_t node) {
  Node& which = *nodes_.at(node);
  if (which.process.running()) return;
  launch(which);
  wait_until_listening(which);
}

bool EjabberdCluster::running(std::size_t node) { return nodes_.at(node)->process.running(); }

pid_t EjabberdCluster::pid(std::size_t node) const { return nodes_.at(node)->process.pid(); }

int EjabberdCluster::port(std::size_t node) const { return nodes_.at(node)->port; }

std::string EjabberdCluster::host_list() const {
  std::string list;
  for (const auto& node : nodes_) {
    if (!list.empty()) list += ",";
    list += "127.0.0.1:" + std::to_string(node->port);
  }
  return list;
}

std::string EjabberdCluster::log(std::size_t node) const {
  return read_file(nodes_.at(node)->dir / "logs" / "ejabberd.log");
}

std::string EjabberdCluster::log_tail(std::size_t bytes) const {
  std::string text;
  for (const auto& node : nodes_) {
    std::string part = read_file(node->dir / "logs" / "ejabberd.log") + read_file(node->dir / "vm.log");
    if (part.size() > bytes) part.erase(0, part.size() - bytes);
    text += "--- " + node->name + "\n" + part;
  }
  return text;
}

std::size_t EjabberdCluster::connections_accepted(std::size_t node) const {
  return occurrences(log(node), "Accepted connection");
}

}  // namespace testkit
