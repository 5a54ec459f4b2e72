/*
 * Builds a small network of three namespaces by running ip and nft as child processes, then
 * injects faults into it. The constructor picks unique names, clears what dead processes left, and
 * creates and links its own namespaces; the destructor stops the processes the rig started and
 * takes the namespaces down. Faults change state that belongs to those namespaces (an nftables
 * table, an address, resolver settings, a chain of virtual interfaces), so the processes running
 * there meet them and the host's do not. The setup commands go through run(), which waits for each
 * to finish, so the steps take effect in the order written.
 */
#include "testkit/link.h"

#include "testkit/error.h"
#include "testkit/files.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <thread>

namespace testkit {

namespace {

// Namespace names: the prefix, the owner's process ID, a rig number of
// that process, and the role: "dcl4711n0-car".
constexpr std::string_view name_prefix = "dcl";
// Keeps the names of two rigs in one process apart; run() also puts it in the name of its output
// file.
std::atomic<int> rigs_made{0};

// The car's and the operator's networks, one each; a rig's namespaces see
// no other rig's, so every rig uses the same.
constexpr const char* car_net = "10.77.1.";
constexpr const char* operator_net = "10.77.2.";
// The dropout and loss rules have a table to themselves, so heal() can lift them by deleting it
// whole.
constexpr const char* nft_table = "dcl_fault";

// Runs a command to its end and returns its standard output and error mixed together. The output
// goes to a file, so a command that prints a lot cannot fill a pipe and stall while wait_exit
// waits. With `must_succeed` false a failure is not reported, and the text may then be an error
// message.
std::string run(const std::vector<std::string>& argv, bool must_succeed = true) {
  std::vector<std::string> full = argv;
  full[0] = find_program(full[0]);
  const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                    ("dcl-run-" + std::to_string(getpid()) + "-" + std::to_string(rigs_made.load()));
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail_errno("open " + out.string());
  const pid_t pid = spawn({.argv = full, .env = base_environment(), .stdout_fd = fd, .stderr_fd = fd});
  close(fd);
  // No status after 20 seconds means the command still runs: it is ended, and counts as failed
  // just like a nonzero exit.
  const std::optional<int> status = wait_exit(pid, 20s);
  if (!status) terminate(pid);
  std::string text = read_file(out);
  std::filesystem::remove(out);
  const bool ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  if (!ok && must_succeed) {
    std::string command;
    for (const std::string& word : argv) command += word + " ";
    fail("link rig: " + command + "failed: " + text);
  }
  return text;
}

std::vector<std::string> rig_namespaces() {
  std::vector<std::string> names;
  std::istringstream lines(run({"ip", "netns", "list"}));
  for (std::string line; std::getline(lines, line);) {
    // ip may add an identifier, as in "dcl4711n0-car (id: 2)", so the name ends at the first
    // space; a line without one is taken whole.
    const std::string name = line.substr(0, line.find(' '));
    if (name.starts_with(name_prefix)) names.push_back(name);
  }
  return names;
}

// The owner's process ID in a rig's namespace name; 0 when it has none.
pid_t owner_of(const std::string& name) {
  // For "dcl4711n0-car" parsing starts at "4711n0-car" and stops at the "n", giving 4711. Without
  // digits there, pid keeps its 0. The name must begin with the prefix, as those from
  // rig_namespaces() do.
  pid_t pid = 0;
  const char* first = name.data() + name_prefix.size();
  std::from_chars(first, name.data() + name.size(), pid);
  return pid;
}

// Signal 0 only asks whether the process exists; an error other than ESRCH, such as EPERM for
// another user's process, still means it does. The check for pid > 0 matters because kill(0, ...)
// addresses the caller's own process group.
bool alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

// Ends every process in the namespace, then the namespace with its links
// and its resolver configuration.
void remove_namespace(const std::string& name) {
  std::istringstream pids(run({"ip", "netns", "pids", name}, false));
  // Extraction stops at the first word that is not a number, so an error message from ip kills
  // nothing.
  for (pid_t pid = 0; pids >> pid;) kill(pid, SIGKILL);
  // Killed processes take a moment to go; this polls up to 50 times, 20 ms apart, before the
  // namespace is deleted.
  for (int i = 0; i < 50 && !run({"ip", "netns", "pids", name}, false).empty(); ++i) std::this_thread::sleep_for(20ms);
  run({"ip", "netns", "delete", name}, false);
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path("/etc/netns") / name, ignored);
}

// A name without a process ID counts as ownerless and goes too. Rigs of running processes, this
// one included, are left alone.
void sweep_dead_owners() {
  for (const std::string& name : rig_namespaces())
    if (!alive(owner_of(name))) remove_namespace(name);
}

// Rules for the side's own namespace, matching the broker as `peer` in each direction. With
// `percent` 30, a random number from 0 to 99 below 30 drops the packet; each direction draws
// separately, so a request and its reply both pass in about 0.7 * 0.7 = 49% of cases. From 100 up
// the condition is left out and everything matches.
std::string fault_rules(const std::string& peer, int percent) {
  const std::string when = percent < 100 ? "numgen random mod 100 < " + std::to_string(percent) + " " : "";
  return std::string("table inet ") + nft_table +
         " {\n"
         "  chain input { type filter hook input priority 0; ip saddr " +
         peer + " " + when +
         "drop; }\n"
         "  chain output { type filter hook output priority 0; ip daddr " +
         peer + " " + when + "drop; }\n}\n";
}

}  // namespace

// Stops at the first obstacle; find_program reports a missing program by throwing.
std::string link_rig_missing() {
  if (geteuid() != 0) return "not root: network namespaces need root";
  for (const char* program : {"ip", "nft", "mosquitto", "mosquitto_sub", "mosquitto_pub"}) {
    try {
      find_program(program);
    } catch (const std::exception&) {
      return std::string("no ") + program + " on this machine";
    }
  }
  return "";
}

LinkRig::LinkRig(const std::filesystem::path& dir) : dir_(dir) {
  const std::string stem =
      std::string(name_prefix) + std::to_string(getpid()) + "n" + std::to_string(rigs_made.fetch_add(1)) + "-";
  broker_ = stem + "broker";
  car_ = stem + "car";
  operator_ = stem + "op";
  sweep_dead_owners();
  try {
    make_namespaces();
  } catch (...) {
    // The destructor does not run for a constructor that throws, so what was made so far is
    // removed here. The names are already set, and removal tolerates namespaces that were never
    // created.
    remove();
    throw;
  }
}

LinkRig::~LinkRig() {
  broker_process_.stop();
  for (const std::unique_ptr<Process>& process : delay_processes_) process->stop(1s);
  for (const int fd : delay_inputs_) close(fd);
  remove();
}

void LinkRig::remove() {
  // Not to be ended with the processes of the broker's namespace.
  if (home_namespace_ >= 0) {
    // setns moves only the calling thread, so this has to run on the thread that called
    // enter_broker_namespace(). If the return fails, removal is skipped, since it would kill this
    // process too.
    const bool home = setns(home_namespace_, CLONE_NEWNET) == 0;
    if (!home) std::perror("link rig: return to the owner's namespace (its namespaces are left to the next sweep)");
    close(home_namespace_);
    home_namespace_ = -1;
    if (!home) return;
  }
  for (const std::string* name : {&car_, &operator_, &broker_}) remove_namespace(*name);
}

void LinkRig::make_namespaces() {
  for (const std::string* name : {&broker_, &car_, &operator_}) {
    run({"ip", "netns", "add", *name});
    run({"ip", "-n", *name, "link", "set", "lo", "up"});
  }
  const auto join = [&](const std::string& side, const std::string& broker_end, const std::string& net,
                        const std::string& side_address) {
    // The peer is created directly inside the side's namespace, where it can be called eth0 on
    // both sides without a clash.
    run({"ip", "-n", broker_, "link", "add", broker_end, "type", "veth", "peer", "name", "eth0", "netns", side});
    run({"ip", "-n", broker_, "addr", "add", net + "1/24", "dev", broker_end});
    run({"ip", "-n", broker_, "link", "set", broker_end, "up"});
    run({"ip", "-n", side, "addr", "add", side_address + "/24", "dev", "eth0"});
    run({"ip", "-n", side, "link", "set", "eth0", "up"});
  };
  car_address_ = car_net + std::to_string(next_car_host_++);
  join(car_, "tocar", car_net, car_address_);
  join(operator_, "toop", operator_net, std::string(operator_net) + "2");
}

// `argv` must not be empty: its first word is replaced by the program's full path.
std::vector<std::string> LinkRig::in(Side side, std::vector<std::string> argv) const {
  std::vector<std::string> full{find_program("ip"), "netns", "exec", namespace_of(side)};
  argv[0] = find_program(argv[0]);
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::string LinkRig::car_prefix() const { return "ip netns exec " + car_; }

std::string LinkRig::broker_address(Side side) const {
  return std::string(side == Side::car ? car_net : operator_net) + "1";
}

void LinkRig::start_broker() {
  const std::filesystem::path config = dir_ / "link-mosquitto.conf";
  write_file(config, "listener " + std::to_string(broker_port) +
                         " 0.0.0.0\n"
                         "allow_anonymous true\n"
                         "persistence false\n"
                         "log_dest stderr\n"
                         "log_type all\n"
                         "user root\n");
  const std::filesystem::path log = dir_ / "link-mosquitto.log";
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) fail_errno("open " + log.string());
  broker_process_.start(
      {.argv = {find_program("ip"), "netns", "exec", broker_, find_program("mosquitto"), "-c", config.string()},
       .env = base_environment(),
       .cwd = dir_,
       .stdout_fd = fd,
       .stderr_fd = fd});
  close(fd);
  // Polls the log every 20 ms for up to 10 seconds; a broker that exits ends the wait early, and
  // the failure carries its log.
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (broker_log().find(" running") != std::string::npos) return;
    if (!broker_process_.running()) break;
  }
  fail("link rig: the broker did not come up:\n" + broker_log());
}

void LinkRig::stop_broker() { broker_process_.stop(); }

std::string LinkRig::broker_log() const { return read_file(dir_ / "link-mosquitto.log"); }

void LinkRig::drop(Side side, int percent) {
  // Loading rules adds to a table that already exists. Without this, drop(side) followed by
  // drop(side, 30) would still drop everything.
  heal(side);
  const std::filesystem::path rules = dir_ / "link-fault.nft";
  write_file(rules, fault_rules(broker_address(side), percent));
  run({"ip", "netns", "exec", namespace_of(side), "nft", "-f", rules.string()});
}

void LinkRig::enter_broker_namespace() {
  // Saved on the first call only, so a second call does not record the broker's namespace as home.
  // The path is the thread's, as threads of one process can be in different namespaces.
  if (home_namespace_ < 0) home_namespace_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_namespace_ < 0) fail_errno("open /proc/thread-self/ns/net");
  const std::string path = "/var/run/netns/" + broker_;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_errno("open " + path);
  const int entered = setns(fd, CLONE_NEWNET);
  // close() may change errno, so the reason setns failed is kept across it.
  const int error = errno;
  close(fd);
  errno = error;
  if (entered != 0) fail_errno("enter " + path);
}

void LinkRig::heal(Side side) {
  // Deleting fails when no fault is set; that is accepted, so healing a healthy link does nothing.
  run({"ip", "netns", "exec", namespace_of(side), "nft", "delete", "table", "inet", nft_table}, false);
}

std::string LinkRig::change_car_address() {
  std::string next = car_net + std::to_string(next_car_host_++);
  run({"ip", "-n", car_, "addr", "del", car_address_ + "/24", "dev", "eth0"});
  run({"ip", "-n", car_, "addr", "add", next + "/24", "dev", "eth0"});
  car_address_ = next;
  return next;
}

void LinkRig::silence_car_dns() {
  // The broker's end answers nothing on port 53: its queries are dropped
  // there, so the resolver waits its whole timeout.
  const std::filesystem::path rules = dir_ / "link-dns.nft";
  write_file(rules,
             "table inet dcl_dns {\n  chain input { type filter hook input priority 0; udp dport 53 drop; "
             "tcp dport 53 drop; }\n}\n");
  run({"ip", "netns", "exec", broker_, "nft", "-f", rules.string()});
  // "ip netns exec" mounts the files of this folder over those in /etc for the program it starts.
  // remove_namespace() deletes the folder.
  const std::filesystem::path folder = std::filesystem::path("/etc/netns") / car_;
  std::filesystem::create_directories(folder);
  write_file(folder / "resolv.conf", "nameserver " + broker_address(Side::car) + "\noptions timeout:30 attempts:1\n");
}

}  // namespace testkit

namespace testkit {

namespace {

// Waits until the broker's namespace has the interface `name`.
void wait_for_interface(const std::string& netns, const std::string& name) {
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    // The command fails until the interface exists, so failure is tolerated; the colons make the
    // whole name match, as in "5: tacar: <...>".
    if (run({"ip", "-n", netns, "-o", "link", "show", name}, false).find(": " + name + ":") != std::string::npos) {
      return;
    }
  }
  fail("link rig: no interface " + name + " in " + netns);
}

}  // namespace

void LinkRig::delay(Side side, int ms, int jitter_ms) {
  // side veth end -- bridge -- tap a -- vde_switch -- wirefilter -- tap b
  // (the broker's address): every packet crosses the filter both ways.
  const std::string tag = side == Side::car ? "car" : "op";
  const std::string veth_end = side == Side::car ? "tocar" : "toop";
  const std::string bridge = "br" + tag;
  const std::string tap_a = "ta" + tag;
  const std::string tap_b = "tb" + tag;
  const std::string address = broker_address(side) + "/24";
  const std::filesystem::path socket = dir_ / ("vde-" + tag);
  const std::filesystem::path log = dir_ / ("vde-" + tag + ".log");
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) fail_errno("open " + log.string());
  // Both read commands on their standard input and end at its end: each
  // gets a pipe that the rig keeps open.
  const auto start_in_broker = [&](std::vector<std::string> argv) {
    std::vector<std::string> full{find_program("ip"), "netns", "exec", broker_};
    argv[0] = find_program(argv[0]);
    full.insert(full.end(), argv.begin(), argv.end());
    std::array<int, 2> input{};
    // Close-on-exec keeps the write end out of other children; a copy held there would keep the
    // input from ending when the rig closes its own.
    if (pipe2(input.data(), O_CLOEXEC) != 0) fail_errno("pipe2");
    delay_processes_.push_back(std::make_unique<Process>(SpawnSpec{
        .argv = full, .env = base_environment(), .stdin_fd = input[0], .stdout_fd = log_fd, .stderr_fd = log_fd}));
    close(input[0]);
    delay_inputs_.push_back(input[1]);
  };
  // The switch comes first because wirefilter connects to its socket; each program creates its own
  // tap, which the commands below need.
  start_in_broker({"vde_switch", "--hub", "--tap", tap_a, "--sock", socket.string()});
  wait_for_interface(broker_, tap_a);
  start_in_broker({"wirefilter", "-v", socket.string() + ":tap://" + tap_b, "-d",
                   std::to_string(ms) + "+" + std::to_string(jitter_ms)});
  close(log_fd);
  wait_for_interface(broker_, tap_b);
  // The broker's address moves from the veth end to the far tap. Left on the veth, it would be
  // reached without crossing the filter; the side keeps using the same address.
  run({"ip", "-n", broker_, "addr", "del", address, "dev", veth_end});
  run({"ip", "-n", broker_, "link", "add", bridge, "type", "bridge"});
  run({"ip", "-n", broker_, "link", "set", veth_end, "master", bridge});
  run({"ip", "-n", broker_, "link", "set", tap_a, "master", bridge});
  for (const std::string& name : {bridge, tap_a, tap_b}) run({"ip", "-n", broker_, "link", "set", name, "up"});
  run({"ip", "-n", broker_, "addr", "add", address, "dev", tap_b});
}

}  // namespace testkit
