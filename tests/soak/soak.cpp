#include "soak.h"

#include "testkit/error.h"
#include "testkit/process.h"
#include "testkit/wire.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace soak {

namespace {

using namespace testkit;

// How long the operator drives before the daemon's memory and descriptors
// are taken as the baseline: its buffers have grown to their working size.
constexpr double warm_up = 5;
// After the operator stops: time for the last stop bursts to be due.
constexpr double quiet_tail = 3;
constexpr double sample_period = 0.25;
constexpr double check_period = 5;
// Runs at least this long have faults and gaps at their full length.
constexpr double full_scale_run = 300;
constexpr double min_scale = 0.35;
// Four trace lines each: more than the page a stalled pipe holds.
constexpr std::size_t stdout_filling_commands = 120;
// The steering's period in a stall that keeps the watchdog from tripping.
constexpr double steering_period = 0.15;
// Findings printed while the run lasts, per check and fault; all are
// counted.
constexpr std::size_t printed_per_kind = 8;

// The operator's thread, told to stop and joined however the scope is
// left.
class OperatorThread {
 public:
  explicit OperatorThread(Driver& driver) : thread_([this, &driver] { driver.drive(stopping_); }) {}
  ~OperatorThread() { stop(); }
  OperatorThread(const OperatorThread&) = delete;
  OperatorThread& operator=(const OperatorThread&) = delete;
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

BrokerConfig broker_config(const std::filesystem::path& dir, const std::string& user, const std::string& password) {
  BrokerConfig config;
  // A retained command outlives a restart, as on a broker that keeps its
  // state; it is saved when the broker ends on SIGTERM.
  config.extra.emplace_back("persistence true");
  config.extra.emplace_back("persistence_location " + (dir / "broker-db").string() + "/");
  config.accounts = {{user, password}};
  // The broker must not drop what it holds for a daemon that is slow to
  // read: a dropped command would look like one the daemon lost.
  config.extra.emplace_back("max_queued_messages 0");
  return config;
}

// The link rig, its broker's namespace entered, or none: `missing` says
// why.
std::unique_ptr<LinkRig> car_link(const std::filesystem::path& dir, std::string& missing) {
  missing = link_rig_missing();
  if (!missing.empty()) return nullptr;
  auto rig = std::make_unique<LinkRig>(dir);
  rig->enter_broker_namespace();
  return rig;
}

std::unique_ptr<Pty> linked_pty(const std::filesystem::path& link) {
  auto pty = std::make_unique<Pty>();
  make_link(link.string(), pty->path());
  return pty;
}

}  // namespace

void Gauge::sample(long value) {
  if (start < 0) start = value;
  max = std::max(max, value);
  end = value;
}

Soak::Soak(const Options& options)
    : options_(options),
      random_(options.seed),
      link_(car_link(dir_.path(), link_missing_)),
      broker_(dir_.path(), broker_config(dir_.path(), user_, password_)),
      control_path_(dir_ / "ttyS3"),
      gps_link_(dir_ / "ttyS0") {
  std::filesystem::create_directory(dir_ / "broker-db");
  // The same port on the car's link.
  if (link_)
    broker_.config().extra.push_back("listener " + std::to_string(broker_.port()) + " " +
                                     link_->broker_address(Side::car));
  broker_.start();
  gps_ = linked_pty(gps_link_);
  write_script(dir_ / "viewer", "exit 0\n");
  write_script(dir_ / "recam.sh", "exit 0\n");
}

Soak::~Soak() {
  client_.reset();
  daemon_.reset();
  control_.reset();
}

double Soak::uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }

double Soak::scaled(double low, double high) {
  // A run of a few minutes or less takes shorter faults and gaps, so that
  // even a one-minute run meets every kind of fault.
  const double factor = std::clamp(options_.seconds / full_scale_run, min_scale, 1.0);
  return uniform(low, high) * factor;
}

void Soak::start_daemon() {
  std::map<std::string, std::string> env =
      daemon_environment({broker_.port(), user_, password_, control_path_.string(), gps_link_.string()});
  env["DUNECRAWL_BROWSER"] = (dir_ / "viewer").string();
  env["DUNECRAWL_REFRESH_SCRIPT"] = (dir_ / "recam.sh").string();
  if (!link_) {
    daemon_ = testkit::start_daemon(env, dir_.path(), options_.daemon);
  } else {
    env["DUNECRAWL_BROKER_HOST"] = link_->broker_address(Side::car);
    // Read when the daemon is spawned: the car's namespace, before any
    // prefix of the caller's own.
    const char* own = std::getenv("DUNECRAWL_RIG_PREFIX");
    const std::string own_prefix = own == nullptr ? "" : own;
    setenv("DUNECRAWL_RIG_PREFIX", (link_->car_prefix() + " " + own_prefix).c_str(), 1);
    daemon_ = testkit::start_daemon(env, dir_.path(), options_.daemon);
    if (own == nullptr) {
      unsetenv("DUNECRAWL_RIG_PREFIX");
    } else {
      setenv("DUNECRAWL_RIG_PREFIX", own_prefix.c_str(), 1);
    }
  }
  if (!daemon_->out().wait_for("Connected to broker", 30s)) fail("the daemon did not connect to the broker");
  wait_for_grace_end(daemon_->out());
}

void Soak::next_fault_time() { next_fault_ = timeline_->now() + scaled(2, 8); }

void Soak::start_fault(Fault fault) {
  Episode episode{.fault = fault, .start = timeline_->now()};
  double lasts = 0;
  switch (fault) {
    case Fault::broker_kill:
    case Fault::broker_term:
      broker_.stop(fault == Fault::broker_kill ? SIGKILL : SIGTERM);
      lasts = scaled(0.5, 6);
      break;
    case Fault::control_stall:
      control_->stall();
      lasts = scaled(1, 8);
      release_at_ = episode.start + uniform(0.2, 0.8) * lasts;
      steering_ = uniform(0, 1) < 0.5;
      next_steer_ = 0;
      result_.stalls_steered += steering_ ? 1 : 0;
      break;
    case Fault::stdout_stall:
      daemon_->stall_stdout();
      // The trace of this many commands fills the stalled pipe at once, as
      // a journal that has hung for a while would be full.
      driver_->flood(stdout_filling_commands);
      lasts = scaled(2, 10);
      break;
    case Fault::retained:
      driver_->retained();
      // Saved on SIGTERM, handed to the daemon's new subscription once the
      // broker is back.
      broker_.stop(SIGTERM);
      lasts = scaled(0.5, 3);
      break;
    case Fault::car_dropout:
      link_->drop(Side::car);
      // Shorter and longer than the daemon's bound on unacknowledged data
      // (5 s): the old connection comes back with its backlog, or a new
      // one is made.
      lasts = uniform(1.5, 8);
      break;
    case Fault::address_change:
      link_->change_car_address();
      break;
    case Fault::gps_hangup:
    case Fault::gps_dead: {
      gps_->hang_up();
      if (fault == Fault::gps_dead) {
        make_link(gps_link_.string(), "/dev/null");
        cpu_at_start_ = cpu_seconds(daemon_->pid());
      }
      // Long enough, even in a short run, for several steps of the
      // daemon's reopening back-off.
      lasts = fault == Fault::gps_dead ? uniform(5, 9) : scaled(1, 5);
      std::array<char, 16> latitude{};
      std::snprintf(latitude.data(), latitude.size(), "4717.%05zu", 20000 + ++gps_returns_);
      episode.gps_latitude = latitude.data();
      break;
    }
    case Fault::oversized:
      episode.size = static_cast<std::size_t>(uniform(256 * 1024, 4 * 1024 * 1024));
      if (!driver_->oversized(episode.size)) episode.size = 0;
      result_.largest_publish = std::max(result_.largest_publish, episode.size);
      break;
    case Fault::malformed:
      episode.size = driver_->malformed(static_cast<std::size_t>(uniform(20, 200)));
      break;
    case Fault::flood:
      episode.size = static_cast<std::size_t>(uniform(300, 1500));
      driver_->flood(episode.size);
      result_.flood_commands += episode.size;
      break;
  }
  ++result_.faults[static_cast<std::size_t>(fault)];
  const std::string latitude = episode.gps_latitude;
  episode_ = timeline_->begin_episode(std::move(episode));
  fault_ = fault;
  if (!latitude.empty()) gps_latitude_ = latitude;
  fault_ends_ = timeline_->now() + lasts;
  if (lasts == 0) end_fault();
}

void Soak::end_fault() {
  switch (fault_) {
    case Fault::broker_kill:
    case Fault::broker_term:
    case Fault::retained:
      broker_.start();
      break;
    case Fault::control_stall:
      control_->resume();
      release_at_ = never;
      steering_ = false;
      break;
    case Fault::stdout_stall:
      daemon_->resume_stdout();
      break;
    case Fault::gps_dead:
      timeline_->set_cpu_seconds(*episode_, cpu_seconds(daemon_->pid()) - cpu_at_start_);
      [[fallthrough]];
    case Fault::gps_hangup:
      // The receiver comes back at the same path, on a new terminal.
      gps_ = linked_pty(gps_link_);
      next_gps_fix_ = 0;
      break;
    case Fault::car_dropout:
      link_->heal(Side::car);
      break;
    case Fault::oversized:
    case Fault::malformed:
    case Fault::flood:
    case Fault::address_change:
      break;
  }
  timeline_->end_episode(*episode_);
  episode_.reset();
  next_fault_time();
}

void Soak::drive_during_stall(double now) {
  if (now >= release_at_) {
    driver_->steer(1, 2);
    ++result_.stall_releases;
    release_at_ = never;
  }
  if (steering_ && now >= next_steer_) {
    driver_->steer(1, 1);
    next_steer_ = now + steering_period;
  }
}

void Soak::feed_gps() {
  const double now = timeline_->now();
  if (now < next_gps_fix_) return;
  next_gps_fix_ = now + 1;
  if (episode_ && (fault_ == Fault::gps_hangup || fault_ == Fault::gps_dead)) return;
  const std::string sentence = nmea("GNRMC,083559.00,A," + gps_latitude_ + ",N,00833.91522,E,0.004,77.52,091202,,,A");
  // A receiver nobody reads fills its line and loses what follows, as a
  // real one does; the check sees that no fix arrives.
  if (::write(gps_->master(), sentence.data(), sentence.size()) != static_cast<ssize_t>(sentence.size()))
    ++result_.gps_sentences_lost;
}

void Soak::sample_daemon(bool baseline) {
  const pid_t pid = daemon_->pid();
  const long rss = status_kib(pid, "VmRSS");
  const long hwm = status_kib(pid, "VmHWM");
  if (baseline) hwm_start_ = hwm;
  if (hwm_start_ < 0 || rss < 0) return;
  result_.rss_kib.sample(rss);
  // The peak between two samples, such as a large message held briefly.
  if (hwm > hwm_start_) result_.rss_kib.max = std::max(result_.rss_kib.max, hwm);
  result_.descriptors.sample(static_cast<long>(open_descriptors(pid).size()));
}

Figures Soak::check(double horizon) {
  std::vector<TraceLine> trace;
  for (const Line& line : daemon_->out().lines()) trace.push_back({timeline_->seconds(line.time), line.text});
  std::vector<TraceLine> errors;
  for (const Line& line : daemon_->err().lines()) errors.push_back({timeline_->seconds(line.time), line.text});
  std::vector<StatusMessage> statuses;
  for (const Message& message : client_->messages())
    statuses.push_back({timeline_->seconds(message.time), message.payload});
  return run_checks(timeline_->snapshot(), {trace, errors, statuses}, horizon);
}

void Soak::print_new_findings(const Figures& figures) {
  for (const Finding& finding : figures.findings) {
    std::array<char, 32> at{};
    std::snprintf(at.data(), at.size(), "%.3f", finding.at);
    if (!printed_.insert(finding.check + "|" + at.data() + "|" + finding.text.substr(0, 12)).second) continue;
    // Per check and fault, so that one noisy fault does not hide the next.
    const std::size_t context = finding.text.rfind("(last fault");
    const std::string kind = finding.check + (context == std::string::npos ? "" : finding.text.substr(context));
    const std::size_t n = ++printed_per_kind_[kind];
    if (n <= printed_per_kind)
      std::printf("%9.3f  FAIL %s: %s\n", finding.at, finding.check.c_str(), finding.text.c_str());
    else if (n == printed_per_kind + 1)
      std::printf("           (further findings like the last are counted, not printed)\n");
  }
  std::fflush(stdout);
}

Result Soak::run() {
  timeline_ = std::make_unique<Timeline>(Clock::now());
  control_ = std::make_unique<FifoPort>(
      control_path_, [this](std::string_view bytes, Clock::time_point when) { timeline_->add_bytes(bytes, when); });
  start_daemon();
  client_ = std::make_unique<MqttClient>(broker_.port(), user_, password_, default_device_id);
  if (!client_->wait_subscribed(1, 10s)) fail("the operator's client did not subscribe");
  driver_ = std::make_unique<Driver>(*client_, *timeline_, static_cast<std::uint32_t>(random_()));

  if (!link_) std::printf("soak: no faults of the car's link: %s\n", link_missing_.c_str());
  const double begin = timeline_->now();
  const double end = begin + options_.seconds;
  std::printf("%9.3f  the operator drives; faults from now on\n", begin);
  std::fflush(stdout);
  OperatorThread operator_thread(*driver_);
  next_fault_ = begin + warm_up + 1;
  double next_sample = begin + warm_up;
  double next_check = begin + check_period;
  bool baseline = true;
  for (double now = begin; now < end && daemon_->running(); now = timeline_->now()) {
    if (episode_ && now >= fault_ends_) end_fault();
    if (episode_ && fault_ == Fault::control_stall) drive_during_stall(now);
    // No fault starts so late that it could outlast the run.
    if (!episode_ && now >= next_fault_ && now < end - 10) {
      if (cycle_next_ == cycle_.size()) {
        cycle_.clear();
        for (std::size_t i = 0; i < fault_kinds; ++i)
          if (link_ || !on_car_link(static_cast<Fault>(i))) cycle_.push_back(static_cast<Fault>(i));
        std::shuffle(cycle_.begin(), cycle_.end(), random_);
        cycle_next_ = 0;
      }
      start_fault(cycle_[cycle_next_++]);
    }
    feed_gps();
    if (now >= next_sample) {
      sample_daemon(baseline);
      baseline = false;
      next_sample = now + sample_period;
    }
    if (now >= next_check) {
      print_new_findings(check(now));
      next_check = now + check_period;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (episode_) end_fault();
  operator_thread.stop();
  std::this_thread::sleep_for(std::chrono::duration<double>(quiet_tail));
  if (daemon_->running()) sample_daemon(false);

  result_.figures = check(timeline_->now());
  print_new_findings(result_.figures);
  result_.commands = driver_->counts();
  result_.broker_losses = daemon_->err().count("Connection to broker lost");
  result_.daemon_alive = daemon_->running();
  result_.daemon_status = daemon_->status();
  result_.seconds = timeline_->now() - begin;
  for (const Episode& e : timeline_->snapshot().episodes) {
    const double lasted = e.end - e.start;
    if (e.fault == Fault::control_stall) result_.control_stall_seconds += lasted;
    if (e.fault == Fault::stdout_stall) result_.stdout_stall_seconds += lasted;
    if (stops_broker(e.fault)) result_.broker_down_seconds += lasted;
    if (e.fault == Fault::car_dropout) result_.car_link_down_seconds += lasted;
  }
  return result_;
}

}  // namespace soak
