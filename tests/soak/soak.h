// One soak run: a private broker (keeping retained messages across its
// restarts), a FIFO for the control port (a board that can stop reading
// for seconds), a pseudo-terminal for the GPS port behind a link (so that
// a new terminal, or a device that reads end-of-file at once, can take its
// place), the real daemon with its standard output read through a pipe,
// the operator driving, and faults at random times, one at a time. Where
// the link rig can run (root, ip, nft), the daemon is in the car's network
// namespace, the broker and the operator in the broker's, so that the
// car's link can drop out and the car take a new address.
//
// Threads: the main thread runs the run loop (faults, the GPS receiver,
// the samples of the daemon's memory and descriptors, the checks); the
// operator drives on a thread of its own; the control port's capture
// thread records the frames.
#pragma once

#include "checks.h"
#include "driver.h"
#include "timeline.h"

#include "testkit/broker.h"
#include "testkit/daemon.h"
#include "testkit/fifo_port.h"
#include "testkit/files.h"
#include "testkit/link.h"
#include "testkit/mqtt_client.h"
#include "testkit/pty.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace soak {

struct Options {
  double seconds = 600;
  std::uint32_t seed = 0;
  std::filesystem::path daemon = testkit::built_daemon();
};

// A figure of the daemon's process, sampled through the run.
struct Gauge {
  long start = -1;
  long max = -1;
  long end = -1;
  void sample(long value);
};

struct Result {
  Figures figures;
  DriverCounts commands;
  std::array<std::size_t, fault_kinds> faults{};
  double control_stall_seconds = 0;
  double stdout_stall_seconds = 0;
  double broker_down_seconds = 0;
  double car_link_down_seconds = 0;
  std::size_t broker_losses = 0;  // the daemon's lines that say so
  std::size_t largest_publish = 0;
  std::size_t flood_commands = 0;
  std::size_t gps_sentences_lost = 0;
  std::size_t stall_releases = 0;
  std::size_t stalls_steered = 0;
  Gauge rss_kib;
  Gauge descriptors;
  bool daemon_alive = false;
  std::optional<int> daemon_status;
  double seconds = 0;
};

class Soak {
 public:
  explicit Soak(const Options& options);
  ~Soak();
  Soak(const Soak&) = delete;
  Soak& operator=(const Soak&) = delete;

  // Runs for the options' time and returns what the checks found.
  Result run();

 private:
  void start_daemon();
  void start_fault(Fault fault);
  void end_fault();
  void next_fault_time();
  // During a control-port stall: the throttle released once, and in some
  // stalls the steering driven on, so that the watchdog does not trip.
  void drive_during_stall(double now);
  void feed_gps();
  void sample_daemon(bool baseline);
  void print_new_findings(const Figures& figures);
  Figures check(double horizon);
  double uniform(double low, double high);
  // A fault's duration or a gap, from the range for a long run.
  double scaled(double low, double high);

  Options options_;
  std::mt19937 random_;
  testkit::TempDir dir_{"dunecrawl-soak"};
  std::string user_ = "soak";
  std::string password_ = "soak-password";
  // Made, and entered, before the broker starts; none without the rig,
  // and then why.
  std::string link_missing_;
  std::unique_ptr<testkit::LinkRig> link_;
  testkit::Broker broker_;
  std::filesystem::path control_path_;
  std::unique_ptr<testkit::FifoPort> control_;
  std::unique_ptr<testkit::Pty> gps_;
  std::filesystem::path gps_link_;
  std::unique_ptr<testkit::Daemon> daemon_;
  std::unique_ptr<testkit::MqttClient> client_;
  std::unique_ptr<Timeline> timeline_;
  std::unique_ptr<Driver> driver_;

  // The fault that lasts, if any, and when it ends; when the next begins.
  std::optional<std::size_t> episode_;
  Fault fault_ = Fault::broker_kill;  // while episode_ is set
  double fault_ends_ = 0;
  double next_fault_ = 0;
  std::vector<Fault> cycle_;
  std::size_t cycle_next_ = 0;
  double release_at_ = never;
  bool steering_ = false;
  double next_steer_ = 0;
  double cpu_at_start_ = 0;
  std::size_t gps_returns_ = 0;
  std::string gps_latitude_ = "4717.10000";
  double next_gps_fix_ = 0;
  long hwm_start_ = -1;
  std::set<std::string> printed_;
  std::map<std::string, std::size_t> printed_per_kind_;
  Result result_;
};

}  // namespace soak
