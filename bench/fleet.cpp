// dunecrawl-fleet: a fleet of daemons on a two-node broker cluster, and
// what happens to it when the node most of the cars are on goes away. Each
// car is the real daemon with its own device ID and its own pair of
// pseudo-terminals; the cluster is the rig's ejabberd (testkit), on
// loopback only. Some of the cars are driven from the other node all
// through the switch. Prints how fast the fleet came back, how the return
// spread, what the driven cars lost and did meanwhile, how hard the
// surviving node was hit, and what the daemons cost. See BENCHMARKS.md.
//
// Threads: the main thread runs the phases in order; one driver thread
// sends the operators' commands while the node goes away and the fleet
// returns. The rig's readers run threads of their own.
#include "arguments.h"
#include "processes.h"

#include "testkit/daemon.h"
#include "testkit/ejabberd.h"
#include "testkit/files.h"
#include "testkit/mqtt_client.h"
#include "testkit/pty.h"
#include "testkit/wire.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testkit;

struct Options {
  int cars = 200;
  int driven = 10;
  int base_ms = 500;
  int cap_ms = 10000;
  std::string daemon = "build-bench/dunecrawld";
  bool keep_temp = false;
};

void usage() {
  std::puts(
      "usage: dunecrawl-fleet [--cars N] [--driven N] [--base-ms MS] [--cap-ms MS] [--daemon PATH] [--keep-temp]\n"
      "  --cars N     daemons on the cluster (default 200)\n"
      "  --driven N   of them driven by an operator through the switch (default 10)\n"
      "  --base-ms    the daemons' DUNECRAWL_BROKER_BACKOFF_BASE (default 500)\n"
      "  --cap-ms     the daemons' DUNECRAWL_BROKER_BACKOFF_CAP (default 10000)\n"
      "  --daemon     the daemon binary (default build-bench/dunecrawld)\n"
      "  --keep-temp  keep the temporary folder (the nodes' logs)");
}

int number(const std::string& text, int low, int high, const std::string& name) {
  const int value = std::stoi(text);
  if (value < low || value > high)
    throw std::invalid_argument(name + " must be from " + std::to_string(low) + " to " + std::to_string(high));
  return value;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (Arguments arguments(argc, argv); arguments.next();) {
    const std::string& arg = arguments.option();
    const auto value = [&] { return arguments.value(); };
    if (arg == "--cars") {
      o.cars = number(value(), 1, 2000, arg);
    } else if (arg == "--driven") {
      o.driven = number(value(), 0, 200, arg);
    } else if (arg == "--base-ms") {
      o.base_ms = number(value(), 10, 3600000, arg);
    } else if (arg == "--cap-ms") {
      o.cap_ms = number(value(), 10, 3600000, arg);
    } else if (arg == "--daemon") {
      o.daemon = value();
    } else if (arg == "--keep-temp") {
      o.keep_temp = true;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      std::exit(0);
    } else {
      usage();
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  o.driven = std::min(o.driven, o.cars);
  // The daemons start in the run's temporary folder.
  o.daemon = std::filesystem::absolute(o.daemon).string();
  return o;
}

// Every car holds four terminal descriptors and four pipes here.
void allow_descriptors(int cars) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit failed");
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit failed");
  if (limit.rlim_cur < static_cast<rlim_t>(cars) * 12 + 100)
    throw std::runtime_error("too few descriptors for " + std::to_string(cars) + " cars: raise ulimit -n");
}

// A driven car's commands: motion commands (PWM type 1, the type the
// watchdog stops), each with a mode and value of its own, so that its frame
// shows which command it was: mode 1 to 4 and val 4k, whose frame value is
// 3k (k from 1 to 80), never 0 as in a stop frame.
constexpr int modes = 4;
constexpr int steps_per_mode = 80;

struct Sent {
  std::string frame;  // the frame the command must give
  Clock::time_point time;
};

// The cars share one account, the operators another.
constexpr const char* fleet_user = "fleet";
constexpr const char* fleet_password = "fleet-pass";
constexpr const char* operator_user = "operator";
constexpr const char* operator_password = "operator-pass";

struct Car {
  std::string id;
  Pty control;
  Pty gps;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<MqttClient> operator_client;  // driven cars only
  std::mutex sent_mutex;
  std::vector<Sent> sent;
};

using Fleet = std::vector<std::unique_ptr<Car>>;

Fleet make_fleet(int cars) {
  Fleet fleet;
  for (int i = 0; i < cars; ++i) {
    auto car = std::make_unique<Car>();
    std::array<char, 32> id{};
    std::snprintf(id.data(), id.size(), "fleet%04d", i);
    car->id = id.data();
    fleet.push_back(std::move(car));
  }
  return fleet;
}

void start_cars(Fleet& fleet, const Options& o, const EjabberdCluster& cluster, const std::filesystem::path& dir) {
  for (const auto& car : fleet) {
    car->control.start_capture();
    std::map<std::string, std::string> env =
        daemon_environment({0, fleet_user, fleet_password, car->control.path(), car->gps.path()});
    env["DUNECRAWL_BROKER_HOST"] = cluster.host_list();
    env.erase("DUNECRAWL_BROKER_PORT");
    env["DUNECRAWL_DEVICE_ID"] = car->id;
    env["DUNECRAWL_BROKER_BACKOFF_BASE"] = std::to_string(o.base_ms);
    env["DUNECRAWL_BROKER_BACKOFF_CAP"] = std::to_string(o.cap_ms);
    car->daemon = start_daemon(env, dir, o.daemon);
  }
}

// Waits until every car has connected `count` times; false at the deadline.
bool wait_connected(const Fleet& fleet, std::size_t count, Clock::time_point deadline) {
  for (const auto& car : fleet)
    if (!car->daemon->out().wait_for_count("Connected to broker", count, deadline - Clock::now())) return false;
  return true;
}

// The node a car is on now: the last it moved to, or the first of the list.
std::size_t node_of(const Car& car, const EjabberdCluster& cluster) {
  std::size_t node = 0;
  for (const Line& line : car.daemon->out().lines()) {
    for (std::size_t n = 0; n < cluster.size(); ++n) {
      if (line.text == "Moving to broker node 127.0.0.1:" + std::to_string(cluster.port(n))) node = n;
    }
  }
  return node;
}

std::size_t busiest_node(const Fleet& fleet, const EjabberdCluster& cluster) {
  std::vector<int> cars(cluster.size(), 0);
  for (const auto& car : fleet) ++cars[node_of(*car, cluster)];
  return static_cast<std::size_t>(std::max_element(cars.begin(), cars.end()) - cars.begin());
}

// The operators of the driven cars, on `node`. They connect before the
// cars start: the client library waits on its socket with select(), which
// takes no descriptor above 1023, and the cars' terminals and pipes soon
// use those up.
void connect_operators(Fleet& fleet, int driven, const EjabberdCluster& cluster, std::size_t node) {
  for (int i = 0; i < driven; ++i) {
    Car& car = *fleet[static_cast<std::size_t>(i)];
    car.operator_client = std::make_unique<MqttClient>(cluster.port(node), operator_user, operator_password, car.id);
    if (!car.operator_client->wait_subscribed(1, 20s)) throw std::runtime_error("an operator could not subscribe");
  }
}

// Sends every driven car a command every 200 ms, as a console at its
// usual rate, until `stop`.
void drive(Fleet& fleet, int driven, const std::atomic<bool>& stop) {
  for (int step = 0; !stop; ++step) {
    const int k = 1 + step % steps_per_mode;
    const int mode = 1 + (step / steps_per_mode) % modes;
    for (int i = 0; i < driven; ++i) {
      Car& car = *fleet[static_cast<std::size_t>(i)];
      if (!car.operator_client->publish_now(pwm_command(1, mode, 4 * k))) continue;
      const std::lock_guard lock(car.sent_mutex);
      car.sent.push_back({pwm_frame(1, mode, 3 * k), Clock::now()});
    }
    std::this_thread::sleep_for(200ms);
  }
}

double percentile(std::vector<double> sorted, double share) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(std::lround(share * static_cast<double>(sorted.size() - 1)));
  return sorted[std::min(at, sorted.size() - 1)];
}

void print_histogram(const std::vector<double>& seconds) {
  if (seconds.empty()) return;
  const double last = seconds.back();
  const double width = std::max(0.05, last / 20);
  std::vector<int> bins(static_cast<std::size_t>(last / width) + 1, 0);
  for (const double s : seconds) ++bins[static_cast<std::size_t>(s / width)];
  const int most = *std::max_element(bins.begin(), bins.end());
  std::puts("  reconnect time after the node began to stop (each # is a share of the fullest bin):");
  for (std::size_t b = 0; b < bins.size(); ++b) {
    const int bar = most == 0 ? 0 : (bins[b] * 50 + most - 1) / most;
    std::printf("  %6.2f-%6.2f s %4d %s\n", static_cast<double>(b) * width, static_cast<double>(b + 1) * width, bins[b],
                std::string(static_cast<std::size_t>(bar), '#').c_str());
  }
}

// "2026-12-22 12:19:57.405951+00:00 [info] ... Accepted connection": when
// each connection was taken, on the wall clock, from a node's log.
std::vector<std::chrono::system_clock::time_point> accepted_times(const std::string& log) {
  std::vector<std::chrono::system_clock::time_point> times;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Accepted connection") == std::string::npos) continue;
    std::tm parts{};
    int micros = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                    &parts.tm_min, &parts.tm_sec, &micros) != 7)
      continue;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    times.push_back(std::chrono::system_clock::from_time_t(timegm(&parts)) + std::chrono::microseconds(micros));
  }
  return times;
}

// Connection attempts per second at the surviving node in [first, last]
// seconds after the node's loss: the mean over that window and the peak
// of its 100 ms bins.
void print_rate_in(const std::vector<double>& at, double first, double last, const char* window) {
  constexpr double bin = 0.1;
  std::vector<int> bins(static_cast<std::size_t>((last - first) / bin) + 1, 0);
  std::size_t count = 0;
  for (const double s : at) {
    if (s < first || s > last) continue;
    ++bins[static_cast<std::size_t>((s - first) / bin)];
    ++count;
  }
  const double mean = static_cast<double>(count) / std::max(bin, last - first);
  const double peak = *std::max_element(bins.begin(), bins.end()) / bin;
  std::printf("    %s: %zu in %.2f-%.2f s, mean %.0f/s, peak %.0f/s (100 ms bin), peak %.2f x the mean\n", window,
              count, first, last, mean, peak, peak / mean);
}

// The attempts at the surviving node after `from` (the node's loss), over
// the whole return and over the part in which 99 % of the cars came back.
void print_attempt_rate(const std::string& log, std::chrono::system_clock::time_point from, double back_99) {
  std::vector<double> at;
  for (const auto time : accepted_times(log))
    if (time >= from) at.push_back(std::chrono::duration<double>(time - from).count());
  if (at.empty()) {
    std::puts("  connection attempts at the surviving node: none seen");
    return;
  }
  std::sort(at.begin(), at.end());
  std::puts("  connection attempts at the surviving node:");
  print_rate_in(at, at.front(), at.back(), "whole return");
  print_rate_in(at, at.front(), std::max(at.front(), back_99), "until 99 % were back");
}

// What a driven car did across the switch: commands lost, the longest
// pause of its commands on the wire, the stop burst in that pause, and its
// first command after it came back.
struct DrivenResult {
  int sent = 0;
  int lost = 0;
  double longest_pause = 0;
  double stop_after = -1;    // from the last command before the pause; -1: none
  double obeyed_after = -1;  // from its return to its first command frame
};

bool is_stop_frame(const std::string& hex) {
  const std::vector<std::string> burst = stop_burst("01");
  return std::find(burst.begin(), burst.end(), hex) != burst.end();
}
bool is_command_frame(const std::string& hex) { return hex.starts_with("AA 01 ") && !is_stop_frame(hex); }

std::vector<std::pair<std::string, Clock::time_point>> frames_with_times(const Pty& control) {
  const std::string bytes = control.received();
  const std::vector<Clock::time_point> times = control.received_times();
  const std::vector<std::string> pieces = frames_of(bytes);
  std::vector<std::pair<std::string, Clock::time_point>> frames;
  for (std::size_t i = 0; i < pieces.size() && (i + 1) * frame_size <= times.size(); ++i)
    frames.emplace_back(pieces[i], times[(i + 1) * frame_size - 1]);
  return frames;
}

DrivenResult driven_result(Car& car, Clock::time_point back) {
  DrivenResult result;
  const auto frames = frames_with_times(car.control);
  std::vector<Sent> sent;
  {
    const std::lock_guard lock(car.sent_mutex);
    sent = car.sent;
  }
  result.sent = static_cast<int>(sent.size());
  for (const Sent& command : sent) {
    if (std::none_of(frames.begin(), frames.end(), [&](const auto& f) { return f.first == command.frame; })) {
      ++result.lost;
    }
  }
  const std::pair<std::string, Clock::time_point>* previous = nullptr;
  for (const auto& frame : frames) {
    if (!is_command_frame(frame.first)) continue;
    if (previous != nullptr) {
      const double pause = seconds_between(previous->second, frame.second);
      if (pause > result.longest_pause) {
        result.longest_pause = pause;
        result.stop_after = -1;
        for (const auto& stop : frames) {
          if (is_stop_frame(stop.first) && stop.second > previous->second && stop.second < frame.second) {
            result.stop_after = seconds_between(previous->second, stop.second);
            break;
          }
        }
      }
    }
    if (frame.second > back && result.obeyed_after < 0) result.obeyed_after = seconds_between(back, frame.second);
    previous = &frame;
  }
  return result;
}

void print_driven(Fleet& fleet, int driven, const std::vector<Clock::time_point>& back) {
  if (driven == 0) return;
  int sent = 0;
  int lost = 0;
  double longest = 0;
  double latest_stop = -1;
  int paused_without_stop = 0;
  double slowest_obey = 0;
  for (int i = 0; i < driven; ++i) {
    const DrivenResult r = driven_result(*fleet[static_cast<std::size_t>(i)], back[static_cast<std::size_t>(i)]);
    sent += r.sent;
    lost += r.lost;
    longest = std::max(longest, r.longest_pause);
    if (r.longest_pause > 2.1) {
      if (r.stop_after < 0) ++paused_without_stop;
      latest_stop = std::max(latest_stop, r.stop_after);
    }
    slowest_obey = std::max(slowest_obey, r.obeyed_after);
  }
  std::printf("  driven cars: %d, commands sent %d, lost across the switch %d (%.1f per car)\n", driven, sent, lost,
              static_cast<double>(lost) / driven);
  std::printf("  longest pause of a driven car's commands on the wire: %.2f s\n", longest);
  if (latest_stop >= 0 || paused_without_stop > 0) {
    std::printf(
        "  in pauses over 2.1 s: latest first stop frame %.2f s after the last command; %d pauses without one\n",
        latest_stop, paused_without_stop);
  } else {
    std::puts("  no pause reached the watchdog's 2.1 s: no stop burst was due");
  }
  std::printf("  slowest first command on the wire after a driven car was back: %.2f s\n", slowest_obey);
}

struct Cost {
  double cpu = 0;
  std::int64_t rss_kib = 0;
  std::int64_t pss_kib = 0;
};

Cost fleet_cost(const Fleet& fleet) {
  Cost cost;
  for (const auto& car : fleet) {
    const pid_t pid = car->daemon->pid();
    cost.cpu += cpu_seconds(pid);
    const MemoryStatus memory = memory_status(pid);
    cost.rss_kib += std::max<std::int64_t>(0, memory.vm_rss_kib);
    cost.pss_kib += std::max<std::int64_t>(0, memory.pss_kib);
  }
  return cost;
}

int run(const Options& o) {
  allow_descriptors(o.cars);
  TempDir dir("dunecrawl-fleet");
  if (o.keep_temp) dir.keep();
  EjabberdCluster cluster(dir.path(), {{fleet_user, fleet_password}, {operator_user, operator_password}});
  const auto cluster_start = Clock::now();
  cluster.start();
  std::printf("cluster of %zu ejabberd nodes up in %.1f s (ports %d, %d)\n", cluster.size(),
              seconds_between(cluster_start, Clock::now()), cluster.port(0), cluster.port(1));

  // Every car starts on the first node of its list; the operators are on
  // the second.
  constexpr std::size_t operators_node = 1;
  Fleet fleet = make_fleet(o.cars);
  connect_operators(fleet, o.driven, cluster, operators_node);
  const auto fleet_start = Clock::now();
  start_cars(fleet, o, cluster, dir.path());
  if (!wait_connected(fleet, 1, Clock::now() + 120s)) throw std::runtime_error("not every car connected");
  std::printf("%d cars connected in %.1f s\n", o.cars, seconds_between(fleet_start, Clock::now()));
  // Past every car's start-up grace window, in which commands are dropped.
  wait_for_grace_end(fleet.back()->daemon->out());

  const std::size_t lost_node = busiest_node(fleet, cluster);
  if (lost_node == operators_node) throw std::runtime_error("most cars are on the operators' node");
  const std::size_t other_node = operators_node;
  std::atomic<bool> stop_driving{false};
  std::thread driver([&] { drive(fleet, o.driven, stop_driving); });
  std::this_thread::sleep_for(3s);

  const Cost before = fleet_cost(fleet);
  std::vector<std::size_t> connected_before;
  for (const auto& car : fleet) connected_before.push_back(car->daemon->out().count("Connected to broker"));
  const auto lost_wall = std::chrono::system_clock::now();
  const auto lost = Clock::now();
  cluster.stop_node(lost_node);
  std::printf("node %zu stopped in %.2f s\n", lost_node, seconds_between(lost, Clock::now()));

  std::vector<Clock::time_point> back(fleet.size(), lost);
  std::vector<double> seconds;
  const auto deadline = lost + std::chrono::milliseconds(o.cap_ms) + 60s;
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    const LineLog& out = fleet[i]->daemon->out();
    const auto line = out.wait_for_count("Connected to broker", connected_before[i] + 1, deadline - Clock::now());
    if (!line) continue;
    back[i] = out.lines()[*line].time;
    seconds.push_back(seconds_between(lost, back[i]));
  }
  std::sort(seconds.begin(), seconds.end());
  const Cost after = fleet_cost(fleet);
  std::this_thread::sleep_for(3s);
  stop_driving = true;
  driver.join();
  std::this_thread::sleep_for(500ms);

  int crashed = 0;
  for (const auto& car : fleet) crashed += car->daemon->running() ? 0 : 1;
  std::printf("\nback on node %zu: %zu of %d cars\n", other_node, seconds.size(), o.cars);
  std::printf("  50 %%: %.2f s   99 %%: %.2f s   100 %%: %.2f s   (back-off base %.1f s, cap %.1f s)\n",
              percentile(seconds, 0.50), percentile(seconds, 0.99), seconds.empty() ? 0.0 : seconds.back(),
              o.base_ms / 1000.0, o.cap_ms / 1000.0);
  print_histogram(seconds);
  print_attempt_rate(cluster.log(other_node), lost_wall, percentile(seconds, 0.99));
  print_driven(fleet, o.driven, back);
  const Cost end = fleet_cost(fleet);
  std::printf("  daemons crashed: %d\n", crashed);
  std::printf("  daemons' total RSS %.1f MiB (PSS %.1f MiB), %.1f KiB RSS per car\n",
              static_cast<double>(end.rss_kib) / 1024.0, static_cast<double>(end.pss_kib) / 1024.0,
              static_cast<double>(end.rss_kib) / o.cars);
  std::printf("  daemons' total CPU %.2f s since their start; %.3f s over the switch (%.2f ms per car)\n", end.cpu,
              after.cpu - before.cpu, (after.cpu - before.cpu) * 1000 / o.cars);
  return seconds.size() == fleet.size() && crashed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Each phase's line as it ends, also into a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    return run(parse_options(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "dunecrawl-fleet: %s\n", error.what());
    return 2;
  }
}
