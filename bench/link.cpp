// dunecrawl-link-bench: the car on a mobile-like link, in one run beside a
// direct one: the daemon, the broker and the operator each in a network
// namespace of the rig (testkit/link.h), the operator driving one channel
// at 10 Hz through one connection that keeps sending whatever the link
// does. It prints command -> frame p50/p99/max, stale frames (written when
// their command had been superseded more than 0.5 s before), watchdog
// stops while commands flowed, the time to notice a dropout and the time
// to drive again after it. See BENCHMARKS.md.
//
// Threads: the main thread runs the phases in order; the control
// terminal's capture and the processes' output readers run their own.
#include "arguments.h"

#include "testkit/daemon.h"
#include "testkit/files.h"
#include "testkit/link.h"
#include "testkit/process.h"
#include "testkit/pty.h"
#include "testkit/wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testkit;

// The commands of a run cycle through these PWM values of type 3, mode 1,
// so that each frame names its command (one value per 100 ms: 9.9 s
// before a value comes again).
constexpr int lowest_value = 1;
constexpr int value_count = 99;
constexpr auto command_period = 100ms;
// A frame whose command had been superseded longer ago than this is stale.
constexpr double stale_after = 0.5;

struct Sent {
  int value;
  Clock::time_point at;
};

struct Figures {
  std::vector<double> latencies;  // command -> frame, seconds
  int stale = 0;
  int stops = 0;  // frames other than the commands' own
  std::optional<double> noticed;
  std::optional<double> back;
};

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// One car on one rig: the daemon in the car's namespace, its terminals on
// the host, the operator's publisher in the operator's namespace.
class Car {
 public:
  Car(const std::filesystem::path& daemon, std::optional<int> delay_ms) {
    if (delay_ms) {
      rig_.delay(Side::car, *delay_ms / 2, *delay_ms / 6);
    }
    rig_.start_broker();
    control_.start_capture();
    std::map<std::string, std::string> env =
        daemon_environment({LinkRig::broker_port, "bench", "bench", control_.path(), gps_.path()});
    env["DUNECRAWL_BROKER_HOST"] = rig_.broker_address(Side::car);
    setenv("DUNECRAWL_RIG_PREFIX", rig_.car_prefix().c_str(), 1);
    daemon_ = start_daemon(env, dir_.path(), daemon);
    unsetenv("DUNECRAWL_RIG_PREFIX");
    if (!daemon_->out().wait_for("Connected to broker", 20s))
      throw std::runtime_error("the daemon did not connect:\n" + daemon_->err().tail(5) + daemon_->out().tail(5));
    start_operator();
    wait_for_grace_end(daemon_->out());
  }
  ~Car() {
    if (operator_input_ >= 0) close(operator_input_);
  }
  Car(const Car&) = delete;
  Car& operator=(const Car&) = delete;

  LinkRig& rig() { return rig_; }
  Daemon& daemon() { return *daemon_; }

  // Drives at 10 Hz for `length`.
  void drive(Clock::duration length) {
    for (const auto until = Clock::now() + length; Clock::now() < until;) {
      next_value_ = next_value_ % value_count + 1;
      const std::string line = pwm_command(3, 1, lowest_value - 1 + next_value_) + "\n";
      sent_.push_back({lowest_value - 1 + next_value_, Clock::now()});
      if (!operator_->running()) start_operator();
      if (::write(operator_input_, line.data(), line.size()) < 0) start_operator();
      std::this_thread::sleep_for(command_period);
    }
  }

  // The figures of the frames from `from` (a time) on; `back_after`: the
  // time from which "driving again" counts.
  Figures figures(Clock::time_point from, std::optional<Clock::time_point> back_after = {}) const {
    Figures f;
    const std::string bytes = control_.received();
    const std::vector<Clock::time_point> times = control_.received_times();
    const std::vector<std::string> frames = frames_of(bytes);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Clock::time_point at = times[std::min(bytes.size(), (i + 1) * frame_size) - 1];
      if (at < from) continue;
      const std::optional<std::size_t> command = command_of(frames[i], at);
      if (!command) {
        ++f.stops;
        continue;
      }
      f.latencies.push_back(seconds_between(sent_[*command].at, at));
      if (*command + 1 < sent_.size() && seconds_between(sent_[*command + 1].at, at) > stale_after) ++f.stale;
      if (back_after && !f.back && sent_[*command].at >= *back_after) f.back = seconds_between(*back_after, at);
    }
    return f;
  }

 private:
  void start_operator() {
    if (operator_input_ >= 0) close(operator_input_);
    std::array<int, 2> input{};
    if (pipe2(input.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    // Writes into a publisher that is gone must not end the bench.
    fcntl(input[1], F_SETFL, O_NONBLOCK);
    operator_ = std::make_unique<Process>(
        SpawnSpec{.argv = rig_.in(Side::operator_, {"mosquitto_pub", "-h", rig_.broker_address(Side::operator_), "-t",
                                                    default_device_id, "-l", "-q", "0"}),
                  .env = base_environment(),
                  .stdin_fd = input[0]});
    close(input[0]);
    operator_input_ = input[1];
  }

  // The latest command sent before `at` whose value the frame carries.
  std::optional<std::size_t> command_of(const std::string& frame, Clock::time_point at) const {
    if (!frame.starts_with("AA 03 01 ")) return std::nullopt;
    const int value = std::stoi(frame.substr(9, 2), nullptr, 16);
    for (std::size_t i = sent_.size(); i-- > 0;)
      if (sent_[i].value == value && sent_[i].at <= at) return i;
    return std::nullopt;
  }

  TempDir dir_{"dunecrawl-link-bench"};
  LinkRig rig_{dir_.path()};
  Pty control_;
  Pty gps_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Process> operator_;
  int operator_input_ = -1;
  int next_value_ = 0;
  std::vector<Sent> sent_;
};

// "1.23 s", or `none`.
std::string seconds_text(std::optional<double> seconds, const char* none) {
  if (!seconds) return none;
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.2f s", *seconds);
  return text.data();
}

void print_latency_row(const std::string& name, const Figures& f) {
  std::printf("%-34s %8.1f %8.1f %8.1f %6d %6d\n", name.c_str(), percentile(f.latencies, 0.5) * 1000,
              percentile(f.latencies, 0.99) * 1000, percentile(f.latencies, 1.0) * 1000, f.stale, f.stops);
}

void steady(const std::filesystem::path& daemon, const std::string& name, std::optional<int> delay_ms, int loss,
            Clock::duration length) {
  Car car(daemon, delay_ms);
  if (loss > 0) {
    car.rig().drop(Side::car, loss);
    car.rig().drop(Side::operator_, loss);
  }
  const auto from = Clock::now();
  car.drive(length);
  std::this_thread::sleep_for(1s);
  print_latency_row(name, car.figures(from));
}

void dropout(const std::filesystem::path& daemon, Side side, int seconds) {
  Car car(daemon, std::nullopt);
  car.drive(3s);
  const auto dropped = Clock::now();
  car.rig().drop(side);
  car.drive(std::chrono::seconds(seconds));
  const auto healed = Clock::now();
  car.rig().heal(side);
  car.drive(15s);
  Figures f = car.figures(dropped, healed);
  for (const Line& line : car.daemon().err().lines()) {
    if (!f.noticed && line.time >= dropped && line.text.find("Connection to broker lost") != std::string::npos) {
      f.noticed = seconds_between(dropped, line.time);
    }
  }
  std::printf("%-8s dropout %4d s   noticed %8s   driving again %8s   stale frames %4d\n",
              side == Side::car ? "car" : "operator", seconds, seconds_text(f.noticed, "-").c_str(),
              seconds_text(f.back, "never").c_str(), f.stale);
}

void address_change(const std::filesystem::path& daemon) {
  Car car(daemon, std::nullopt);
  car.drive(3s);
  const auto changed = Clock::now();
  const std::size_t connections = car.daemon().out().count("Connected to broker");
  car.rig().change_car_address();
  car.drive(15s);
  const Figures f = car.figures(changed, changed);
  std::optional<double> connected;
  if (const auto line = car.daemon().out().wait_for_count("Connected to broker", connections + 1, 0s))
    connected = seconds_between(changed, car.daemon().out().lines()[*line].time);
  std::printf("address change   connected from the new address %8s   driving again %8s   stale frames %4d\n",
              seconds_text(connected, "never").c_str(), seconds_text(f.back, "never").c_str(), f.stale);
}

}  // namespace

int main(int argc, char** argv) {
  // Each row as soon as it is measured: a full run takes a while.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::filesystem::path daemon = std::filesystem::absolute("build-bench/dunecrawld");
  bool quick = false;
  for (Arguments arguments(argc, argv); arguments.next();) {
    if (arguments.option() == "--daemon") {
      // The daemon runs in a folder of its own.
      daemon = std::filesystem::absolute(arguments.value());
    } else if (arguments.option() == "--quick") {
      quick = true;
    } else if (arguments.option() != "--link") {
      std::fprintf(stderr, "usage: dunecrawl-link-bench [--quick] [--daemon PATH]\n");
      return 2;
    }
  }
  if (const std::string missing = link_rig_missing(); !missing.empty()) {
    std::fprintf(stderr, "link bench: %s\n", missing.c_str());
    return 2;
  }
  try {
    const auto length = quick ? 10s : 30s;
    std::printf("%-34s %8s %8s %8s %6s %6s\n", "10 Hz on one channel", "p50 ms", "p99 ms", "max ms", "stale", "stops");
    steady(daemon, "direct (veth, no delay)", std::nullopt, 0, length);
    for (const int loss : {0, 1, 5})
      steady(daemon, "60 +- 20 ms, " + std::to_string(loss) + " % loss each way", 60, loss, length);
    std::puts("");
    const std::vector<int> dropouts = quick ? std::vector<int>{1, 10} : std::vector<int>{1, 10, 60, 300};
    for (const Side side : {Side::car, Side::operator_})
      for (const int seconds : dropouts) dropout(daemon, side, seconds);
    address_change(daemon);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "link bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
