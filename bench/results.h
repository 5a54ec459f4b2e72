// The figures of one bench run, as the phases fill them in and the report
// prints them. Plain values, no threads.
#pragma once

#include "harness.h"
#include "processes.h"
#include "stats.h"

#include <cstdint>
#include <string>
#include <vector>

struct Plan {
  std::string mode;
  double steady_rate = 200;
  std::size_t steady_count = 0;  // per stream at the steady rate
  double step_seconds = 0;       // length of each throughput step
  int bisections = 0;
  std::size_t fast_count = 0;  // commands at the highest lossless rate
  Nanos idle_window = 0;
  int trip_samples = 0;
  Nanos burst_window = 0;
};

struct Machine {
  std::string cpu;
  unsigned cpus = 0;
  std::int64_t memory_kib = 0;
  std::string kernel;
};

struct Step {
  double rate = 0;
  bool sustained = false;
  std::string why;  // what made it fall short, when it did
  StreamResult result;
  double cpu_us_per_message = 0;  // the receiving process's CPU time per message sent
};

struct Search {
  double best = 0;
  std::string note;
  std::vector<Step> steps;
};

struct LatencyRun {
  double rate = 0;
  StreamResult daemon;
  StreamResult floor;
};

// The steady rate behind one broker configuration: the daemon, the relay
// baseline and the floor subscriber interleaved in one window.
struct BrokerRun {
  std::string label;
  std::vector<std::string> extra_config;  // lines added to the broker's configuration
  LatencyRun latency;                     // the daemon and the floor
  StreamResult relay;
  CpuFigure daemon_cpu;
  CpuFigure relay_cpu;
};

// CPU time in µs per command of a window in which `commands` came in.
double cpu_us_per_command(const CpuFigure& cpu, std::size_t commands);

struct Watchdog {
  Summary trip_ms;  // last command -> first stop frame
  std::size_t trip_timeouts = 0;
  std::size_t bursts = 0;
  std::size_t incomplete_bursts = 0;
  Summary period_ms;
  double worst_deviation_ms = 0;
  double p99_deviation_ms = 0;
  Summary spread_us;  // first to last frame of one burst
};

struct Gps {
  Summary freshness_s;
  std::size_t timeouts = 0;
};

struct ProcessFootprint {
  MemoryStatus memory;
  std::int64_t threads_max = 0;
  CpuFigure idle;
  CpuFigure bursting;
  CpuFigure steady;
  std::int64_t stripped_bytes = -1;
  std::int64_t file_bytes = -1;
};

struct Results {
  Plan plan;
  Machine machine;
  std::string started_at;
  std::string load_at_start;  // /proc/loadavg: other work on the machine
  std::string load_at_end;
  std::string daemon_path;
  double commands_accepted_after_s = 0;
  std::string relay_path;  // empty: no relay
  BrokerRun stock;         // the broker as shipped: Nagle's algorithm on
  BrokerRun tuned;         // set_tcp_nodelay true
  Search floor_search;
  Search daemon_search;
  LatencyRun fast;
  Summary pty_floor_us;
  Watchdog watchdog;
  Gps gps;
  ProcessFootprint daemon;
  ProcessFootprint reference;
  int daemon_exit_status = 0;
  std::uint64_t trace_lines = 0;  // the daemon's stdout, drained from a pipe
  std::uint64_t trace_bytes = 0;
};

// Prints the table to stdout.
void print_table(const Results& r);
// Writes the figures as JSON; throws when the file cannot be written.
void write_json(const Results& r, const std::string& path);
