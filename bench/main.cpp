// dunecrawl-bench: measures the daemon end to end on this machine, each
// figure beside its baseline from the same run. See BENCHMARKS.md.
//
// Threads: the main thread runs the phases in order and alone drives the
// harness; the harness's readers and subscribers run their own threads, and
// the GPS freshness probe runs beside the watchdog phase.
#include "arguments.h"
#include "harness.h"
#include "results.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// The harness member is filled by position, so its initializer must keep the order of
// HarnessOptions: daemon, wrap, keep_temp, broker_config, relay. The default paths are relative to
// the folder the bench is started from.
struct Options {
  bool quick = false;
  std::string out = "build-bench/results.json";
  HarnessOptions harness{"build-bench/dunecrawld", {}, false, {}, "bench/relay/dunecrawl-relay.py"};
};

// The broker setting that ends its Nagle delays, for the second run at the
// steady rate.
constexpr const char* tuned_broker_line = "set_tcp_nodelay true";

void usage() {
  std::puts(
      "usage: dunecrawl-bench [--quick] [--out FILE] [--daemon PATH] [--relay PATH] [--wrap 'CMD ARGS']\n"
      "                       [--broker-conf LINE] [--keep-temp]\n"
      "  --quick      a short run that checks the bench itself (about a minute)\n"
      "  --out FILE   where the JSON figures go (default build-bench/results.json)\n"
      "  --daemon     the daemon binary (default build-bench/dunecrawld)\n"
      "  --relay      the relay baseline (default bench/relay/dunecrawl-relay.py; '' for none)\n"
      "  --wrap       words put before the daemon, e.g. 'valgrind --tool=callgrind'\n"
      "  --broker-conf LINE  one more line for both brokers' configurations (repeatable)\n"
      "  --keep-temp  keep the temporary folder (broker log, latency series as CSV)");
}

// Later options overwrite earlier ones, except --wrap and --broker-conf, which append. An unknown
// option throws, and main turns that into the usage text and exit status 2.
Options parse_options(int argc, char** argv) {
  Options o;
  for (Arguments arguments(argc, argv); arguments.next();) {
    const std::string& arg = arguments.option();
    const auto value = [&] { return arguments.value(); };
    if (arg == "--quick") {
      o.quick = true;
    } else if (arg == "--out") {
      o.out = value();
    } else if (arg == "--daemon") {
      o.harness.daemon = value();
    } else if (arg == "--relay") {
      o.harness.relay = value();
    } else if (arg == "--wrap") {
      // Splits on white space alone, without any quoting: 'valgrind --tool=callgrind' gives two
      // words, and a path with a space in it would give two as well.
      std::istringstream words(value());
      for (std::string word; words >> word;) o.harness.wrap.push_back(word);
    } else if (arg == "--broker-conf") {
      o.harness.broker_config.push_back(value());
    } else if (arg == "--keep-temp") {
      o.harness.keep_temp = true;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      std::exit(0);
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  return o;
}

// The steady rate is not set here, so it is the same in both modes and steady figures differ only
// in their sample count.
Plan make_plan(bool quick) {
  Plan p;
  p.mode = quick ? "quick" : "full";
  p.steady_count = quick ? 1'000 : 5'000;
  p.step_seconds = quick ? 0.5 : 2.0;
  p.bisections = quick ? 2 : 3;
  p.fast_count = quick ? 5'000 : 20'000;
  p.idle_window = (quick ? 5 : 30) * ns_per_s;
  p.trip_samples = quick ? 3 : 10;
  // The GPS probe starts a sample only while more than 8 s of this window remain. The quick 12 s
  // therefore leave about 4 s for starting samples, the full 60 s about 52 s; a window of 8 s or
  // less would yield none.
  p.burst_window = (quick ? 12 : 60) * ns_per_s;
  return p;
}

Machine describe_machine() {
  Machine m;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.starts_with("model name")) {
      // Skips the colon and the blank after it. The first match is enough, because /proc/cpuinfo
      // repeats the line for each processor.
      m.cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  m.cpus = std::thread::hardware_concurrency();
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  // The first line of /proc/meminfo is MemTotal, its label followed by the size in KiB; the label
  // is read only to get past it.
  meminfo >> name >> m.memory_kib;
  utsname u{};
  if (uname(&u) == 0) m.kernel = std::string(u.sysname) + " " + u.release + " " + u.machine;
  return m;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::array<char, 32> text{};
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text.data();
}

// Keeps the highest of the counts sampled so far. run calls it between phases, so a thread that
// starts and ends between two calls goes unnoticed.
void note_threads(pid_t pid, ProcessFootprint& f) {
  f.threads_max = std::max(f.threads_max, memory_status(pid).threads);
}

// Why a throughput step is not a sustained rate, or "" when it is.
std::string shortfall(const StreamResult& r) {
  // The checks run in order and the first that applies becomes the reason: a step that lost
  // messages and also had a slow publisher is reported as lost.
  if (r.lost > 0) return std::to_string(r.lost) + " lost";
  if (r.torn > 0) return std::to_string(r.torn) + " torn";
  if (r.other > 0) return std::to_string(r.other) + " unexpected";
  // The publisher could not offer the rate: the step says nothing.
  if (r.achieved_rate < 0.98 * r.rate)
    return "publisher reached only " + std::to_string(std::lround(r.achieved_rate)) + "/s";
  // A stream that ends far behind its publisher has been queueing.
  if (r.behind_ms > 100) return "ended " + std::to_string(std::lround(r.behind_ms)) + " ms behind";
  return "";
}

// Steps up through fixed rates until one falls short, then bisects between
// the last good and the first short rate.
Search search_throughput(Harness& h, const Plan& plan, StreamTargets targets) {
  // Must stay ascending, since the first rate that falls short ends the climb, and in multiples of
  // 500, the grid on which the bisection picks its rates.
  static constexpr std::array<double, 16> rates{1'000,  2'000,  5'000,  10'000, 15'000,  20'000,  25'000,  30'000,
                                                40'000, 50'000, 60'000, 80'000, 100'000, 130'000, 160'000, 200'000};
  Search s;
  const auto step = [&](double rate) {
    // The floor of 2,000 messages keeps slow steps meaningful: at 1,000/s a quick step of 0.5 s
    // would send only 500, so it runs for 2 s instead.
    const auto count = std::max<std::size_t>(2'000, static_cast<std::size_t>(rate * plan.step_seconds));
    // The floor subscriber lives in the bench, so only the daemon's CPU
    // time is taken.
    const CpuWindow cpu = cpu_window_begin(h.daemon_pid());
    const std::vector<StreamResult> r = h.run_stream(rate, count, targets);
    const CpuFigure used = cpu_window_end(cpu);
    // Each search sets a single target, so the result is either the daemon's at [0] or the floor's
    // at [1]. The CPU figure stays 0 for the floor.
    Step st{rate, false, "", targets.daemon ? r[0] : r[1], 0};
    // Divides by the commands offered, not by those that arrived: 0.5 s of CPU time over 20,000
    // commands gives 25 µs each.
    if (targets.daemon) st.cpu_us_per_message = static_cast<double>(used.cpu_ns) / 1e3 / static_cast<double>(count);
    st.why = shortfall(st.result);
    st.sustained = st.why.empty();
    s.steps.push_back(st);
    std::printf("  %-6s %8.0f/s  %-28s", targets.daemon ? "daemon" : "floor", rate,
                st.sustained ? "sustained" : st.why.c_str());
    if (targets.daemon) std::printf(" daemon CPU %.1f µs per command", st.cpu_us_per_message);
    std::printf("\n");
    std::fflush(stdout);
    // Lets the broker and the daemon drain before the next step.
    h.wait(300 * ns_per_ms);
    return st.sustained;
  };
  // From here on, good is the highest rate sustained and short_of the lowest that fell short. A
  // short_of of 0 means that no rate has fallen short yet.
  double good = 0;
  double short_of = 0;
  for (const double rate : rates) {
    if (!step(rate)) {
      short_of = rate;
      break;
    }
    good = rate;
  }
  if (short_of == 0) {
    s.best = good;
    s.note = "every rate tried was sustained; the figure is the highest one tried";
    return s;
  }
  // Stops once the two ends are 500/s apart. If even 1,000/s fell short, good is still 0: the one
  // rate left to try is 500/s, and best ends as 500 or 0.
  for (int i = 0; i < plan.bisections && short_of - good > 500; ++i) {
    // Rounds the middle to a multiple of 500. Between 20,000 and 25,000 it tries 22,500; if that
    // holds, the next middle of 23,750 becomes 24,000, and if that holds too, 24,500.
    const double mid = std::round((good + short_of) / 2 / 500) * 500;
    if (mid <= good || mid >= short_of) break;
    if (step(mid)) {
      good = mid;
    } else {
      short_of = mid;
    }
  }
  s.best = good;
  // Points into s.steps, which is safe to do only because no step is added after this. It finds
  // the step that set the upper end, so that the note can quote its reason.
  const Step* limit = nullptr;
  for (const Step& st : s.steps)
    if (st.rate == short_of) limit = &st;
  if (limit != nullptr) s.note = "at " + std::to_string(std::lround(short_of)) + "/s: " + limit->why;
  return s;
}

// A GNRMC sentence with a valid fix at a position unique to `sample`.
struct GpsSample {
  // The latitude digits exactly as they stand in the line. gps_freshness looks for this text in
  // the status documents, so it must differ between samples.
  std::string north;
  std::string line;
};
// Sample 1 gives 3958.00001 north, 11619.00007 east and the time 10:00:01. Latitudes repeat after
// 100,000 samples. The hour runs from 10 to 19, so it always has two digits.
GpsSample gps_sample(int sample) {
  std::array<char, 24> north{};
  std::array<char, 24> east{};
  std::snprintf(north.data(), north.size(), "3958.%05d", sample % 100'000);
  std::snprintf(east.data(), east.size(), "11619.%05d", (sample * 7) % 100'000);
  std::array<char, 128> body{};
  std::snprintf(body.data(), body.size(), "GNRMC,%02d%02d%02d.00,A,%s,N,%s,E,0.013,,221225,,,A",
                10 + sample / 3600 % 10, sample / 60 % 60, sample % 60, north.data(), east.data());
  // The NMEA checksum is the XOR of the characters between the dollar sign and the asterisk, both
  // left out, written as two hexadecimal digits. A body changed after this point would no longer
  // match it.
  unsigned sum = 0;
  for (const char* c = body.data(); *c != '\0'; ++c) sum ^= static_cast<unsigned char>(*c);
  std::array<char, 160> line{};
  std::snprintf(line.data(), line.size(), "$%s*%02X\r\n", body.data(), sum);
  return {north.data(), line.data()};
}

// Freshness samples until `end`: one line, then its first status document,
// then a random pause so that the samples fall at all phases of the read
// poll and the heartbeat.
Gps gps_freshness(Harness& h, Nanos end) {
  Gps g;
  std::vector<double> seconds;
  // The fixed seed gives each run the same sequence of pauses.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause_ms(0, 1000);
  constexpr Nanos sample_budget = 8 * ns_per_s;
  // A sample starts only if its whole budget fits before the end, so a slow answer is not cut off
  // and miscounted as a timeout. The pause after the last sample may still run past the end by up
  // to about a second.
  for (int sample = 1; now_ns() + sample_budget < end && !interrupted; ++sample) {
    const GpsSample s = gps_sample(sample);
    const Nanos written = now_ns();
    h.write_gps(s.line);
    Nanos seen = -1;
    while (seen < 0 && now_ns() - written < sample_budget && !interrupted) {
      sleep_for(5 * ns_per_ms);
      // Negative means that no matching document has come yet. Passing the write time keeps the
      // search to this sample, and the delay is taken from the returned time, so the 5 ms poll
      // does not set its resolution.
      seen = h.status().first_with(s.north, written);
    }
    if (seen < 0) {
      ++g.timeouts;
    } else {
      seconds.push_back(static_cast<double>(seen - written) / static_cast<double>(ns_per_s));
    }
    sleep_for(pause_ms(random) * ns_per_ms);
  }
  g.freshness_s = summarize(std::move(seconds));
  return g;
}

double to_ms(Nanos t) { return static_cast<double>(t) / static_cast<double>(ns_per_ms); }

// Trip delays, then bursts for the plan's window with the GPS probe beside.
void watchdog_phase(Harness& h, const Plan& plan, Results& r) {
  std::mt19937 random(54321);
  // Pauses of up to 150 ms are longer than the 100 ms burst period, so the next command can fall
  // at any phase of it.
  std::uniform_int_distribution<int> pause_ms(0, 150);
  std::vector<double> trips;
  for (int i = 0; i < plan.trip_samples; ++i) {
    // Drops the frames of earlier bursts; otherwise an old stop frame could be taken for the
    // answer to the command sent next.
    h.take_frames();
    const Nanos sent = h.send_command();
    Nanos stop_at = -1;
    while (stop_at < 0 && now_ns() - sent < 4 * ns_per_s) {
      h.wait(2 * ns_per_ms);
      for (const FrameRecord& f : h.take_frames()) {
        // Byte 2 is the c of AA t c v FE, and 1 marks the first frame of a burst. The trip time
        // uses the frame's own time stamp, so polling every 2 ms does not coarsen it.
        if (is_stop_frame(f) && f.bytes[2] == 1) {
          stop_at = f.at;
          break;
        }
      }
    }
    if (stop_at < 0) {
      ++r.watchdog.trip_timeouts;
    } else {
      trips.push_back(to_ms(stop_at - sent));
    }
    // The last sample's bursts go on into the burst window.
    if (i + 1 < plan.trip_samples) h.wait(pause_ms(random) * ns_per_ms);
  }
  r.watchdog.trip_ms = summarize(std::move(trips));

  // Starts the burst window with an empty list, so that the frames and the torn count taken at its
  // end belong to it alone. No command is sent in the window, which leaves the watchdog tripped
  // and its bursts running.
  h.take_frames();
  const Nanos end = now_ns() + plan.burst_window;
  const CpuWindow daemon_cpu = cpu_window_begin(h.daemon_pid());
  const CpuWindow reference_cpu = cpu_window_begin(h.reference_pid());
  h.status().subscribe(h.device_topic());
  Gps gps;
  // The probe writes to gps by reference, so gps may be read only after the join. The main thread
  // meanwhile stays in wait, which keeps the publisher's connection alive and checks the daemon.
  std::thread probe([&] { gps = gps_freshness(h, end); });
  h.wait(end - now_ns());
  probe.join();
  h.status().unsubscribe(h.device_topic());
  r.daemon.bursting = cpu_window_end(daemon_cpu);
  r.reference.bursting = cpu_window_end(reference_cpu);
  r.gps = gps;

  std::size_t torn = 0;
  const std::vector<FrameRecord> frames = h.take_frames(&torn);
  std::vector<Nanos> starts;
  std::vector<double> spreads;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!is_stop_frame(frames[i]) || frames[i].bytes[2] != 1) continue;
    starts.push_back(frames[i].at);
    // A whole burst is five stop frames in a row with c from 1 to 5. A burst cut off by the end of
    // the list, such as one starting at index 10 of 12, still counts as a start but neither as
    // whole nor as incomplete.
    bool whole = i + 4 < frames.size();
    for (std::size_t c = 1; whole && c < 5; ++c)
      whole = is_stop_frame(frames[i + c]) && frames[i + c].bytes[2] == c + 1;
    if (whole) {
      // The spread is the time from the first to the fifth frame of one burst.
      spreads.push_back(static_cast<double>(frames[i + 4].at - frames[i].at) / static_cast<double>(ns_per_us));
    } else if (i + 4 < frames.size()) {
      ++r.watchdog.incomplete_bursts;
    }
  }
  // Each torn frame is added as well. A burst that lacks its first frame is not counted as a
  // start; it shows as a period of about 200 ms and thus a deviation of about 100 ms.
  r.watchdog.incomplete_bursts += torn;
  r.watchdog.bursts = starts.size();
  std::vector<double> periods;
  std::vector<double> deviations;
  // Periods run from first frame to first frame, so n bursts give n - 1 of them and fewer than two
  // give none. A period of 97 ms and one of 103 ms both deviate by 3 ms.
  for (std::size_t i = 1; i < starts.size(); ++i) {
    const double period = to_ms(starts[i] - starts[i - 1]);
    periods.push_back(period);
    deviations.push_back(std::fabs(period - 100.0));
  }
  const Summary d = summarize(deviations);
  r.watchdog.worst_deviation_ms = d.max;
  r.watchdog.p99_deviation_ms = d.p99;
  r.watchdog.period_ms = summarize(std::move(periods));
  r.watchdog.spread_us = summarize(std::move(spreads));
}

// Runs `command`, waits for it; its exit status.
int run_tool(const std::vector<std::string>& command, const std::filesystem::path& log) {
  const AppendFile output(log);
  std::vector<std::string> argv = command;
  argv[0] = testkit::find_program(argv[0]);
  testkit::Process tool({.argv = argv,
                         .env = testkit::inherited_environment("DUNECRAWL_"),
                         .stdout_fd = output.fd(),
                         .stderr_fd = output.fd(),
                         .own_process_group = true});
  // A tool that gives no status within the hour yields -1, which callers see as a failure like any
  // other non-zero status.
  return tool.wait_exit(std::chrono::hours(1)).value_or(-1);
}

void binary_sizes(const Harness& h, const std::filesystem::path& daemon, Results& r) {
  // The stripped copy goes to the temporary folder, so the daemon's own binary stays as it was
  // built. If strip fails, stripped_bytes keeps its initial value.
  const std::filesystem::path stripped = h.temp() / "dunecrawld.stripped";
  r.daemon.file_bytes = bytes_on_disk(daemon);
  if (run_tool({"strip", "-o", stripped.string(), daemon.string()}, h.temp() / "strip.log") == 0)
    r.daemon.stripped_bytes = bytes_on_disk(stripped);
  // Debian ships its binaries stripped already.
  const char* reference = "/usr/bin/mosquitto_sub";
  r.reference.file_bytes = bytes_on_disk(reference);
  r.reference.stripped_bytes = r.reference.file_bytes;
}

// With --keep-temp: one line per message, publish time (s since the first)
// and latency (µs).
void save_series(const Harness& h, const std::string& name, const StreamResult& s) {
  std::ofstream out(h.temp() / (name + ".csv"));
  out << "published_s,latency_us\n";
  // An empty series has no front element to read; the file then holds only its heading.
  const Nanos first = s.series.empty() ? 0 : s.series.front().first;
  for (const auto& [at, us] : s.series) out << static_cast<double>(at - first) / 1e9 << ',' << us << '\n';
}

// Where a harness keeps its files and which processes it runs: the PIDs are
// for a profiler attached from outside (strace -p, perf -p).
void announce(const Harness& h, const std::string& label) {
  std::printf("bench: %s: temporary folder %s\n", label.c_str(), h.temp().c_str());
  std::printf("bench: %s: daemon PID %d, relay PID %d; waiting for the daemon's grace window to end\n", label.c_str(),
              h.daemon_pid(), h.relay_pid());
  std::fflush(stdout);
}

// The steady rate behind one broker: the daemon, the relay, the floor and
// the reference interleaved, each with the same count. Returns the
// reference's CPU figure of the window.
CpuFigure broker_run(Harness& h, const Plan& plan, BrokerRun& run) {
  // relay_pid is -1 when no relay was configured or it was stopped. The relay's CPU window is then
  // opened on that value but never evaluated.
  const bool relay = h.relay_pid() > 0;
  std::printf("bench: %s: %zu commands each to the daemon,%s the floor and the reference at %.0f/s\n",
              run.label.c_str(), plan.steady_count, relay ? " the relay," : "", plan.steady_rate);
  std::fflush(stdout);
  const CpuWindow daemon_cpu = cpu_window_begin(h.daemon_pid());
  const CpuWindow relay_cpu = cpu_window_begin(h.relay_pid());
  const CpuWindow reference_cpu = cpu_window_begin(h.reference_pid());
  // The targets are daemon, floor, reference, relay in that order. All streams share one run, so
  // their latencies and CPU figures come from the same load on the machine.
  const std::vector<StreamResult> s = h.run_stream(plan.steady_rate, plan.steady_count, {true, true, true, relay});
  run.daemon_cpu = cpu_window_end(daemon_cpu);
  if (relay) run.relay_cpu = cpu_window_end(relay_cpu);
  run.latency = {plan.steady_rate, s[0], s[1]};
  run.relay = s[2];
  return cpu_window_end(reference_cpu);
}

// The steady rate behind a broker with its Nagle delays off, in a harness
// of its own beside the main one.
void tuned_broker_run(const Options& options, const Plan& plan, BrokerRun& run) {
  HarnessOptions tuned = options.harness;
  // The options already hold the user's broker lines, so only the last entry, the tuned line that
  // run appended, is added; adding the whole list would repeat the others.
  tuned.broker_config.push_back(run.extra_config.back());
  // Lives only until this function returns, so the second broker and daemon are gone before the
  // throughput phase starts.
  Harness h(tuned);
  announce(h, run.label);
  h.wait_until_commands_accepted();
  h.warm_up();
  broker_run(h, plan, run);
  if (options.harness.keep_temp) {
    // The stock run uses the same file names; they do not collide because each harness has a
    // temporary folder of its own.
    save_series(h, "steady-daemon", run.latency.daemon);
    save_series(h, "steady-relay", run.relay);
  }
}

void run(const Options& options, Results& r) {
  const Plan& plan = r.plan;
  r.stock.label = "stock broker (Nagle on)";
  r.stock.extra_config = options.harness.broker_config;
  r.tuned.label = std::string("broker with ") + tuned_broker_line;
  r.tuned.extra_config = options.harness.broker_config;
  r.tuned.extra_config.emplace_back(tuned_broker_line);

  Harness h(options.harness);
  announce(h, "stock broker");
  r.commands_accepted_after_s = h.wait_until_commands_accepted();
  h.warm_up();
  note_threads(h.daemon_pid(), r.daemon);
  note_threads(h.reference_pid(), r.reference);

  r.reference.steady = broker_run(h, plan, r.stock);
  r.daemon.steady = r.stock.daemon_cpu;
  // The relay takes part only in the stock steady run. It has to stop after broker_run, which
  // reads its CPU time from the live process.
  h.stop_relay();
  note_threads(h.daemon_pid(), r.daemon);
  // The tuned run comes right after the stock one, so that both see the
  // machine alike; meanwhile the stock daemon rests.
  h.park_watchdog();
  tuned_broker_run(options, plan, r.tuned);
  // A stock daemon that stopped during the tuned run makes this wait throw, before the throughput
  // phase begins.
  h.wait(100 * ns_per_ms);

  std::puts("bench: throughput");
  r.floor_search = search_throughput(h, plan, {false, true, false});
  r.daemon_search = search_throughput(h, plan, {true, false, false});
  note_threads(h.daemon_pid(), r.daemon);

  // The search may end at 500 or 0 when even 1,000/s was not sustained; the lower bound keeps the
  // rate usable for the streams below.
  const double fast_rate = std::max(1'000.0, r.daemon_search.best);
  std::printf("bench: %zu commands and %zu floor messages at %.0f/s\n", plan.fast_count, plan.fast_count, fast_rate);
  std::fflush(stdout);
  r.fast.rate = fast_rate;
  // Floor and daemon run one after the other here, unlike in the steady run, so that each has the
  // broker to itself at the full rate.
  r.fast.floor = h.run_stream(fast_rate, plan.fast_count, {false, true, false})[1];
  h.wait(300 * ns_per_ms);
  r.fast.daemon = h.run_stream(fast_rate, plan.fast_count, {true, false, false})[0];
  h.wait(300 * ns_per_ms);

  std::printf("bench: idle for %.0f s (watchdog at rest), terminal floor beside\n", to_ms(plan.idle_window) / 1000);
  std::fflush(stdout);
  // Puts the watchdog to rest so that no stop bursts count as idle CPU time. The pause then lets
  // late frames arrive before they are dropped.
  h.park_watchdog();
  h.wait(500 * ns_per_ms);
  h.take_frames();
  {
    const CpuWindow daemon_cpu = cpu_window_begin(h.daemon_pid());
    const CpuWindow reference_cpu = cpu_window_begin(h.reference_pid());
    // Blocks for the whole idle window and so sets the length of both CPU windows. Its terminal
    // traffic stays within the bench and is not charged to the daemon or the reference.
    r.pty_floor_us = h.pty_floor(plan.steady_rate, plan.idle_window);
    r.daemon.idle = cpu_window_end(daemon_cpu);
    r.reference.idle = cpu_window_end(reference_cpu);
  }
  note_threads(h.daemon_pid(), r.daemon);

  std::printf("bench: watchdog, %d trips then %.0f s of stop bursts, GPS freshness beside\n", plan.trip_samples,
              to_ms(plan.burst_window) / 1000);
  std::fflush(stdout);
  watchdog_phase(h, plan, r);
  note_threads(h.daemon_pid(), r.daemon);

  r.daemon.memory = memory_status(h.daemon_pid());
  r.reference.memory = memory_status(h.reference_pid());
  binary_sizes(h, options.harness.daemon, r);
  // Throws if the daemon has stopped, so that figures from a dead process are not reported as a
  // finished run.
  h.check_alive();
  r.trace_lines = h.daemon_output().lines();
  r.trace_bytes = h.daemon_output().bytes();
  if (options.harness.keep_temp) {
    // /proc files report size 0, so they are copied by reading.
    std::ifstream smaps("/proc/" + std::to_string(h.daemon_pid()) + "/smaps");
    std::ofstream(h.temp() / "daemon.smaps") << smaps.rdbuf();
    save_series(h, "steady-daemon", r.stock.latency.daemon);
    save_series(h, "steady-relay", r.stock.relay);
    save_series(h, "steady-floor", r.stock.latency.floor);
    save_series(h, "fast-daemon", r.fast.daemon);
    save_series(h, "fast-floor", r.fast.floor);
  }
  // Has to come last: the memory figures and smaps above are read from /proc, where the entry
  // disappears with the process.
  r.daemon_exit_status = h.stop_daemon();
}

// Only stores the flag, as little else is allowed in a signal handler. The harness's next wait
// throws, and run unwinds through the destructors that end its processes.
void on_signal(int) { interrupted = true; }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dunecrawl-bench: %s\n", e.what());
    usage();
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // Writing to a pipe or socket whose other end has closed then fails with an error instead of
  // killing the bench.
  std::signal(SIGPIPE, SIG_IGN);
  // Comes before any harness exists because on Linux a new thread inherits the timer slack of the
  // thread that creates it.
  tighten_timer_slack();

  Results r;
  r.plan = make_plan(options.quick);
  r.machine = describe_machine();
  r.started_at = utc_now();
  r.load_at_start = load_average();
  r.daemon_path = options.harness.daemon.string();
  r.relay_path = options.harness.relay.string();
  try {
    run(options, r);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dunecrawl-bench: %s\n", e.what());
    // A run that fails part way prints no table and writes no file, so an earlier results file is
    // left alone. Status 1 means a failed run, 2 a wrong command line.
    return 1;
  }
  r.load_at_end = load_average();
  // Printed before the file is written, so the figures are not lost when the output path cannot be
  // written.
  print_table(r);
  try {
    write_json(r, options.out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dunecrawl-bench: %s\n", e.what());
    return 1;
  }
  std::printf("\nfigures written to %s\n", options.out.c_str());
  return 0;
}
