/*
 * Turns a finished set of results into a printed table and a JSON document. Neither output
 * measures anything: shares, ratios and verdicts are derived here from the stored figures, by
 * helpers that both outputs use where they need the same number. Each JSON builder returns a
 * detached tree that its caller must attach to a parent, so that freeing the root frees
 * everything. The relay's figures are written only when relay_path is not empty.
 */
#include "results.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

// ---- table

void latency_row(const char* label, const StreamResult& r) {
  const Summary& s = r.latency_us;
  // The widths repeat those of the heading in print_table, so change them together. The row stops
  // before the CPU and system call columns, which only cost_row fills.
  std::printf("  %-24s %7zu %9.1f %9.1f %9.1f %9.1f %6zu %5zu\n", label, s.n, s.median, s.p99, s.p999, s.max, r.lost,
              r.torn);
}

// Subtracts column by column, so the result is a difference of percentiles and not a percentile of
// per-command differences. A daemon p99 of 400 µs over a floor p99 of 330 µs gives 70. A value is
// negative when the floor was the slower one in that column.
void share_row(const StreamResult& daemon, const StreamResult& floor) {
  const Summary& d = daemon.latency_us;
  const Summary& f = floor.latency_us;
  std::printf("  %-24s %7s %9.1f %9.1f %9.1f %9.1f\n", "daemon share", "", d.median - f.median, d.p99 - f.p99,
              d.p999 - f.p999, d.max - f.max);
}

// The aim is plain text at the end of the row; nothing here compares it with the figures.
void cpu_row(const char* label, const CpuFigure& daemon, const CpuFigure& reference, const char* aim) {
  std::printf("  %-34s %9.1f ms/min %7.3f %% | %9.1f ms/min %7.3f %%  %s\n", label, daemon.ms_per_minute,
              daemon.percent_of_core, reference.ms_per_minute, reference.percent_of_core, aim);
}

double mib(std::int64_t kib) { return static_cast<double>(kib) / 1024.0; }

// System calls per command of a window; negative when not counted.
double calls_per_command(std::int64_t calls, std::size_t commands) {
  // A count of -1 means that the kernel gave none, and zero commands would divide by zero. Both
  // come out as -1, in the table and in the JSON.
  if (calls < 0 || commands == 0) return -1;
  return static_cast<double>(calls) / static_cast<double>(commands);
}

// A program's row of a broker run: latency, then what a command cost it.
void cost_row(const char* label, const StreamResult& r, const CpuFigure& cpu) {
  const Summary& s = r.latency_us;
  // Costs are divided by the commands sent, not by those received, so a lost command still counts
  // as work the program was offered.
  std::printf("  %-24s %7zu %9.1f %9.1f %9.1f %9.1f %6zu %5zu %9.1f %6.2f %6.2f\n", label, s.n, s.median, s.p99, s.p999,
              s.max, r.lost, r.torn, cpu_us_per_command(cpu, r.sent), calls_per_command(cpu.calls.reads, r.sent),
              calls_per_command(cpu.calls.writes, r.sent));
}

void broker_rows(const BrokerRun& run, bool relay) {
  std::printf("  behind the %s\n", run.label.c_str());
  cost_row("daemon", run.latency.daemon, run.daemon_cpu);
  // The relay gets a cost row but no share row: only the daemon is compared with the floor.
  if (relay) cost_row("relay (Python)", run.relay, run.relay_cpu);
  latency_row("broker floor", run.latency.floor);
  share_row(run.latency.daemon, run.latency.floor);
}

// The stall target: behind a stock broker, p99 within twice the tuned
// broker's p99 plus 0.5 ms.
double stall_bound_us(const Results& r) { return 2 * r.tuned.latency.daemon.latency_us.p99 + 500; }

// How many times more CPU a command costs the relay than the daemon.
double relay_cpu_ratio(const BrokerRun& run) {
  const double daemon = cpu_us_per_command(run.daemon_cpu, run.latency.daemon.sent);
  // With no commands or no CPU time for the daemon the ratio is 0, which misses the target of 10
  // instead of dividing by zero. A relay at 900 µs per command against a daemon at 60 gives 15.
  return daemon > 0 ? cpu_us_per_command(run.relay_cpu, run.relay.sent) / daemon : 0;
}

const char* verdict(bool met) { return met ? "met" : "missed"; }

void broker_targets(const Results& r) {
  const double stock = r.stock.latency.daemon.latency_us.p99;
  // A tuned p99 of 400 µs gives a bound of 2 * 400 + 500 = 1300 µs, and a stock p99 of exactly
  // 1300 still meets it.
  std::printf("  target: stock p99 %.1f µs within 2 x tuned p99 + 500 µs = %.1f µs: %s\n", stock, stall_bound_us(r),
              verdict(stock <= stall_bound_us(r)));
  if (r.relay_path.empty()) return;
  // Both brokers must reach 10 for the target to be met. The test uses the unrounded ratios, so
  // 9.96 prints as 10.0 and is still missed.
  std::printf("  target: relay CPU per command / daemon's at least 10: %.1f (stock), %.1f (tuned): %s\n",
              relay_cpu_ratio(r.stock), relay_cpu_ratio(r.tuned),
              verdict(relay_cpu_ratio(r.stock) >= 10 && relay_cpu_ratio(r.tuned) >= 10));
}

// ---- JSON

using Json = cJSON*;

// The object carries no unit. The key it is attached under has to name it, as latency_us and
// burst_period_ms do.
Json summary_json(const Summary& s) {
  Json o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "n", static_cast<double>(s.n));
  cJSON_AddNumberToObject(o, "min", s.min);
  cJSON_AddNumberToObject(o, "median", s.median);
  cJSON_AddNumberToObject(o, "p99", s.p99);
  cJSON_AddNumberToObject(o, "p99_9", s.p999);
  cJSON_AddNumberToObject(o, "max", s.max);
  cJSON_AddNumberToObject(o, "mean", s.mean);
  return o;
}

// The caller owns the returned object until it is attached, and may add to it first: search_json
// adds the verdict of a step and broker_json the costs.
Json stream_json(const StreamResult& r) {
  Json o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "rate_per_s", r.rate);
  cJSON_AddNumberToObject(o, "publisher_rate_per_s", r.achieved_rate);
  cJSON_AddNumberToObject(o, "sent", static_cast<double>(r.sent));
  cJSON_AddNumberToObject(o, "received", static_cast<double>(r.received));
  cJSON_AddNumberToObject(o, "lost", static_cast<double>(r.lost));
  // The key is left out when no index was recorded, so a reader must take a missing list as an
  // empty one.
  if (!r.first_lost.empty()) {
    Json lost = cJSON_AddArrayToObject(o, "first_lost_indices");
    for (const std::size_t k : r.first_lost) cJSON_AddItemToArray(lost, cJSON_CreateNumber(static_cast<double>(k)));
  }
  cJSON_AddNumberToObject(o, "torn", static_cast<double>(r.torn));
  cJSON_AddNumberToObject(o, "stop_frames", static_cast<double>(r.stop_frames));
  cJSON_AddNumberToObject(o, "unexpected", static_cast<double>(r.other));
  cJSON_AddNumberToObject(o, "last_arrival_after_last_publish_ms", r.behind_ms);
  cJSON_AddItemToObject(o, "latency_us", summary_json(r.latency_us));
  return o;
}

Json latency_json(const LatencyRun& run) {
  Json o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "rate_per_s", run.rate);
  cJSON_AddItemToObject(o, "daemon", stream_json(run.daemon));
  cJSON_AddItemToObject(o, "broker_floor", stream_json(run.floor));
  // Already attached when it is returned, so it is filled in place and must not be added a second
  // time.
  Json share = cJSON_AddObjectToObject(o, "daemon_share_us");
  const Summary& d = run.daemon.latency_us;
  const Summary& f = run.floor.latency_us;
  // The same subtraction as in share_row, so that the table and the JSON agree; min and mean get
  // no share.
  cJSON_AddNumberToObject(share, "median", d.median - f.median);
  cJSON_AddNumberToObject(share, "p99", d.p99 - f.p99);
  cJSON_AddNumberToObject(share, "p99_9", d.p999 - f.p999);
  cJSON_AddNumberToObject(share, "max", d.max - f.max);
  return o;
}

Json search_json(const Search& s) {
  Json o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "highest_sustained_per_s", s.best);
  cJSON_AddStringToObject(o, "limit", s.note.c_str());
  Json steps = cJSON_AddArrayToObject(o, "steps");
  for (const Step& st : s.steps) {
    // A step is a whole stream object with its verdict added, so it has the same keys as the
    // streams of the latency runs.
    Json step = stream_json(st.result);
    cJSON_AddBoolToObject(step, "sustained", st.sustained);
    // A cost that is not above zero is left out, so that it cannot be read as a measured zero.
    if (st.cpu_us_per_message > 0) cJSON_AddNumberToObject(step, "daemon_cpu_us_per_command", st.cpu_us_per_message);
    // Only a step that fell short has a reason; readers should look at "sustained" before asking
    // for this key.
    if (!st.sustained) cJSON_AddStringToObject(step, "short_because", st.why.c_str());
    cJSON_AddItemToArray(steps, step);
  }
  return o;
}

// Leaves out the system call counts of the window; add_costs writes those per command. In the
// footprint objects they do not appear at all.
Json cpu_json(const CpuFigure& c) {
  Json o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "window_s", c.seconds);
  cJSON_AddNumberToObject(o, "cpu_ms", static_cast<double>(c.cpu_ns) / 1e6);
  cJSON_AddNumberToObject(o, "ms_per_minute", c.ms_per_minute);
  cJSON_AddNumberToObject(o, "percent_of_one_core", c.percent_of_core);
  Json threads = cJSON_AddObjectToObject(o, "threads_ms");
  // The labels serve as keys, which works because cpu_window_end gives one "main" at most and
  // numbers the others 1, 2, 3 and so on.
  for (const ThreadCpu& t : c.threads)
    cJSON_AddNumberToObject(threads, t.label.c_str(), static_cast<double>(t.ns) / 1e6);
  return o;
}

// What the commands of a stream cost its program, added to its stream's
// object.
void add_costs(Json stream, const CpuFigure& cpu, std::size_t commands) {
  // Changes the stream in place, so it may be attached already, like the daemon's, or still
  // detached, like the relay's.
  cJSON_AddItemToObject(stream, "cpu", cpu_json(cpu));
  cJSON_AddNumberToObject(stream, "cpu_us_per_command", cpu_us_per_command(cpu, commands));
  cJSON_AddNumberToObject(stream, "read_calls_per_command", calls_per_command(cpu.calls.reads, commands));
  cJSON_AddNumberToObject(stream, "write_calls_per_command", calls_per_command(cpu.calls.writes, commands));
}

Json broker_json(const BrokerRun& run, bool relay) {
  Json o = latency_json(run.latency);
  Json extra = cJSON_AddArrayToObject(o, "broker_extra_config");
  for (const std::string& line : run.extra_config) cJSON_AddItemToArray(extra, cJSON_CreateString(line.c_str()));
  // latency_json has attached the daemon's stream by now, so it is fetched back by its key.
  // Renaming the key there without changing it here would lose the costs.
  add_costs(cJSON_GetObjectItem(o, "daemon"), run.daemon_cpu, run.latency.daemon.sent);
  if (relay) {
    Json stream = stream_json(run.relay);
    add_costs(stream, run.relay_cpu, run.relay.sent);
    cJSON_AddItemToObject(o, "relay", stream);
  }
  return o;
}

// Memory fields that could not be read are passed on as -1, so a reader must test for a negative
// value before treating one as a size.
Json footprint_json(const ProcessFootprint& f) {
  Json o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "peak_rss_kib", static_cast<double>(f.memory.vm_hwm_kib));
  cJSON_AddNumberToObject(o, "rss_kib", static_cast<double>(f.memory.vm_rss_kib));
  cJSON_AddNumberToObject(o, "rss_anon_kib", static_cast<double>(f.memory.rss_anon_kib));
  cJSON_AddNumberToObject(o, "rss_file_kib", static_cast<double>(f.memory.rss_file_kib));
  cJSON_AddNumberToObject(o, "rss_shmem_kib", static_cast<double>(f.memory.rss_shmem_kib));
  cJSON_AddNumberToObject(o, "pss_kib", static_cast<double>(f.memory.pss_kib));
  cJSON_AddNumberToObject(o, "pss_anon_kib", static_cast<double>(f.memory.pss_anon_kib));
  cJSON_AddNumberToObject(o, "pss_file_kib", static_cast<double>(f.memory.pss_file_kib));
  cJSON_AddNumberToObject(o, "threads", static_cast<double>(f.memory.threads));
  cJSON_AddNumberToObject(o, "threads_max_seen", static_cast<double>(f.threads_max));
  // Three separate windows, each with its own length, so compare their rates and percentages
  // rather than their cpu_ms.
  cJSON_AddItemToObject(o, "cpu_idle", cpu_json(f.idle));
  cJSON_AddItemToObject(o, "cpu_idle_stop_bursts", cpu_json(f.bursting));
  cJSON_AddItemToObject(o, "cpu_at_steady_rate", cpu_json(f.steady));
  cJSON_AddNumberToObject(o, "binary_bytes", static_cast<double>(f.file_bytes));
  cJSON_AddNumberToObject(o, "binary_stripped_bytes", static_cast<double>(f.stripped_bytes));
  return o;
}

}  // namespace

double cpu_us_per_command(const CpuFigure& cpu, std::size_t commands) {
  // For example, 1200000000 ns over 20000 commands is 60 µs each. Zero commands give 0 here, where
  // calls_per_command gives -1.
  return commands > 0 ? static_cast<double>(cpu.cpu_ns) / 1e3 / static_cast<double>(commands) : 0;
}

// The sections follow a fixed order and their aims are fixed text. Only broker_targets works out a
// verdict; for the other aims the reader compares the numbers.
void print_table(const Results& r) {
  const Plan& p = r.plan;
  std::printf("\ndunecrawld benchmark, %s run, %s\n", p.mode.c_str(), r.started_at.c_str());
  // Dividing KiB by 1024 twice gives GiB: 8388608 KiB prints as 8.0.
  std::printf("machine: %s, %u CPUs, %.1f GiB, %s\n", r.machine.cpu.c_str(), r.machine.cpus,
              static_cast<double>(r.machine.memory_kib) / 1024.0 / 1024.0, r.machine.kernel.c_str());
  std::printf("load average (1, 5, 15 min): %s at start, %s at end\n", r.load_at_start.c_str(), r.load_at_end.c_str());
  // The cast gives printf the exact type that %llu needs, whatever integer type the field has.
  std::printf("daemon: %s; commands accepted %.1f s after start; stdout drained from a pipe (%llu lines)\n",
              r.daemon_path.c_str(), r.commands_accepted_after_s, static_cast<unsigned long long>(r.trace_lines));

  std::puts("\n1+2. Latency, publish -> arrival (µs): daemon and relay = last byte of the frame on their control");
  std::puts(
      "     terminals, broker floor = a plain subscriber's callback, same payloads; share = daemon - floor per "
      "column;");
  std::puts("     CPU = the program's CPU time in the window per command; reads, writes = its read(2)/write(2)-family");
  std::puts("     system calls per command (/proc/PID/io; recv and send, e.g. the relay's socket, are not counted)");
  // The first seven names head the columns of every latency row; the last three are filled by
  // cost_row alone.
  std::printf("  %-24s %7s %9s %9s %9s %9s %6s %5s %9s %6s %6s\n", "", "n", "median", "p99", "p99.9", "max", "lost",
              "torn", "CPU µs", "reads", "writes");
  std::printf("  at %.0f commands/s, %zu commands each, the streams interleaved\n", p.steady_rate, p.steady_count);
  const bool relay = !r.relay_path.empty();
  broker_rows(r.stock, relay);
  broker_rows(r.tuned, relay);
  // Comes after both broker blocks because its first target sets the stock run against the tuned
  // one.
  broker_targets(r);
  std::printf("  at %.0f commands/s (highest sustained), stock broker\n", r.fast.rate);
  // This run is shown with plain latency rows, without CPU or system call columns and without a
  // relay.
  latency_row("daemon", r.fast.daemon);
  latency_row("broker floor", r.fast.floor);
  share_row(r.fast.daemon, r.fast.floor);
  const Summary& t = r.pty_floor_us;
  // Shown for comparison only: share_row subtracts the broker floor, so the terminal's own delay
  // is still part of the daemon's share.
  std::printf("  %-24s %7zu %9.1f %9.1f %9.1f %9.1f   (5-byte write -> read on a spare terminal)\n", "terminal floor",
              t.n, t.median, t.p99, t.p999, t.max);
  std::puts("  aim: daemon share of p99 within 100 µs");

  std::puts("\n3. Throughput: highest sustained commands/s (every frame whole, none lost, < 100 ms behind at the end)");
  std::printf("  %-24s %9.0f /s   %s\n", "daemon", r.daemon_search.best, r.daemon_search.note.c_str());
  std::printf("  %-24s %9.0f /s   %s\n", "broker floor", r.floor_search.best, r.floor_search.note.c_str());
  std::puts("  aim: at least 20000/s");

  const Watchdog& w = r.watchdog;
  // 21 ticks of 100 ms make the 2100 ms that write_json stores as design_trip_ms.
  std::puts("\n4. Watchdog (design: first stop frame 21 ticks of 100 ms after the last command; bursts every 100 ms)");
  std::printf("  %-24s n %zu  median %.1f  min %.1f  max %.1f ms  (timeouts %zu)\n", "last command -> stop",
              w.trip_ms.n, w.trip_ms.median, w.trip_ms.min, w.trip_ms.max, w.trip_timeouts);
  std::printf("  %-24s n %zu  median %.3f  p99 %.3f  min %.3f  max %.3f ms\n", "burst period", w.period_ms.n,
              w.period_ms.median, w.period_ms.p99, w.period_ms.min, w.period_ms.max);
  std::printf("  %-24s p99 %.3f  worst %.3f ms   (incomplete bursts %zu)\n", "deviation from 100 ms",
              w.p99_deviation_ms, w.worst_deviation_ms, w.incomplete_bursts);
  // The spread within a burst is in microseconds, while the other watchdog rows are in
  // milliseconds.
  std::printf("  %-24s median %.1f  max %.1f µs\n", "burst spread (5 frames)", w.spread_us.median, w.spread_us.max);
  std::puts("  aim: period p99 within 5 ms of 100 ms");

  const Gps& g = r.gps;
  std::puts("\n5. GPS freshness: GNRMC line written -> first status document with its position");
  std::printf("  %-24s n %zu  median %.2f  min %.2f  max %.2f s  (timeouts %zu)\n", "daemon", g.freshness_s.n,
              g.freshness_s.median, g.freshness_s.min, g.freshness_s.max, g.timeouts);
  // The two waits add up to the 5 s that write_json stores as design_worst_s; half of each, 1 s
  // and 1.5 s, gives the mean.
  std::puts("  design: up to 2 s until the port is read plus up to 3 s until the next heartbeat (mean about 2.5 s)");

  const ProcessFootprint& d = r.daemon;
  const ProcessFootprint& ref = r.reference;
  std::puts("\n6. Footprint               daemon                        | reference: mosquitto_sub, same broker");
  // A size that could not be read is -1 KiB, which prints as -0.00 MiB.
  std::printf("  %-34s %9.2f MiB                  | %9.2f MiB               aim < 4 MiB\n", "peak RSS",
              mib(d.memory.vm_hwm_kib), mib(ref.memory.vm_hwm_kib));
  std::printf("  %-34s %6.2f / %.2f / %.2f MiB     | %6.2f / %.2f / %.2f MiB\n", "RSS now: anon / file / shmem",
              mib(d.memory.rss_anon_kib), mib(d.memory.rss_file_kib), mib(d.memory.rss_shmem_kib),
              mib(ref.memory.rss_anon_kib), mib(ref.memory.rss_file_kib), mib(ref.memory.rss_shmem_kib));
  std::printf("  %-34s %6.2f / %.2f / %.2f MiB     | %6.2f / %.2f / %.2f MiB\n", "PSS now: total / anon / file",
              mib(d.memory.pss_kib), mib(d.memory.pss_anon_kib), mib(d.memory.pss_file_kib), mib(ref.memory.pss_kib),
              mib(ref.memory.pss_anon_kib), mib(ref.memory.pss_file_kib));
  std::printf("  %-34s %9lld (most %lld)              | %9lld\n", "threads", static_cast<long long>(d.memory.threads),
              static_cast<long long>(d.threads_max), static_cast<long long>(ref.memory.threads));
  cpu_row("CPU idle", d.idle, ref.idle, "aim < 0.1 %");
  cpu_row("CPU idle, watchdog stop bursts", d.bursting, ref.bursting, "");
  char label[64];
  // snprintf cuts the text to fit the array, so a very large rate shortens the label instead of
  // overrunning it.
  std::snprintf(label, sizeof label, "CPU at %.0f commands/s", p.steady_rate);
  cpu_row(label, d.steady, ref.steady, "");
  std::printf("  %-34s %9lld bytes (%lld unstripped) | %9lld bytes\n", "binary, stripped",
              static_cast<long long>(d.stripped_bytes), static_cast<long long>(d.file_bytes),
              static_cast<long long>(ref.stripped_bytes));
}

void write_json(const Results& r, const std::string& path) {
  // Frees the whole tree on every way out, including the exceptions of the file steps below; `o`
  // only borrows the root.
  const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_CreateObject(), cJSON_Delete);
  Json o = root.get();
  cJSON_AddStringToObject(o, "mode", r.plan.mode.c_str());
  cJSON_AddStringToObject(o, "started_at", r.started_at.c_str());
  cJSON_AddStringToObject(o, "daemon", r.daemon_path.c_str());
  Json machine = cJSON_AddObjectToObject(o, "machine");
  cJSON_AddStringToObject(machine, "cpu", r.machine.cpu.c_str());
  cJSON_AddNumberToObject(machine, "cpus", r.machine.cpus);
  cJSON_AddNumberToObject(machine, "memory_kib", static_cast<double>(r.machine.memory_kib));
  cJSON_AddStringToObject(machine, "kernel", r.machine.kernel.c_str());
  cJSON_AddStringToObject(machine, "load_average_at_start", r.load_at_start.c_str());
  cJSON_AddStringToObject(machine, "load_average_at_end", r.load_at_end.c_str());
  cJSON_AddNumberToObject(o, "commands_accepted_after_s", r.commands_accepted_after_s);
  cJSON_AddNumberToObject(o, "daemon_trace_lines", static_cast<double>(r.trace_lines));
  cJSON_AddNumberToObject(o, "daemon_trace_bytes", static_cast<double>(r.trace_bytes));

  Json latency = cJSON_AddObjectToObject(o, "command_to_frame");
  const bool relay = !r.relay_path.empty();
  // The path goes on the root, while the relay's figures sit inside each broker run. Both depend
  // on the same flag, so they appear or are missing together.
  if (relay) cJSON_AddStringToObject(o, "relay", r.relay_path.c_str());
  cJSON_AddItemToObject(latency, "steady_stock_broker", broker_json(r.stock, relay));
  cJSON_AddItemToObject(latency, "steady_tcp_nodelay_broker", broker_json(r.tuned, relay));
  // Uses latency_json, not broker_json, so this entry has no broker configuration, costs or relay.
  cJSON_AddItemToObject(latency, "highest_sustained", latency_json(r.fast));
  cJSON_AddItemToObject(latency, "terminal_floor_us", summary_json(r.pty_floor_us));

  Json throughput = cJSON_AddObjectToObject(o, "throughput");
  cJSON_AddItemToObject(throughput, "daemon", search_json(r.daemon_search));
  cJSON_AddItemToObject(throughput, "broker_floor", search_json(r.floor_search));

  Json watchdog = cJSON_AddObjectToObject(o, "watchdog");
  cJSON_AddItemToObject(watchdog, "last_command_to_first_stop_ms", summary_json(r.watchdog.trip_ms));
  cJSON_AddNumberToObject(watchdog, "trip_timeouts", static_cast<double>(r.watchdog.trip_timeouts));
  // A fixed design value beside the measured ones; the heading in print_table words the same
  // figure, so change both.
  cJSON_AddNumberToObject(watchdog, "design_trip_ms", 2100);
  cJSON_AddNumberToObject(watchdog, "bursts", static_cast<double>(r.watchdog.bursts));
  cJSON_AddNumberToObject(watchdog, "incomplete_bursts", static_cast<double>(r.watchdog.incomplete_bursts));
  cJSON_AddItemToObject(watchdog, "burst_period_ms", summary_json(r.watchdog.period_ms));
  cJSON_AddNumberToObject(watchdog, "design_period_ms", 100);
  cJSON_AddNumberToObject(watchdog, "p99_deviation_ms", r.watchdog.p99_deviation_ms);
  cJSON_AddNumberToObject(watchdog, "worst_deviation_ms", r.watchdog.worst_deviation_ms);
  cJSON_AddItemToObject(watchdog, "burst_spread_us", summary_json(r.watchdog.spread_us));

  Json gps = cJSON_AddObjectToObject(o, "gps_freshness");
  cJSON_AddItemToObject(gps, "seconds", summary_json(r.gps.freshness_s));
  cJSON_AddNumberToObject(gps, "timeouts", static_cast<double>(r.gps.timeouts));
  cJSON_AddNumberToObject(gps, "design_worst_s", 5);

  Json footprint = cJSON_AddObjectToObject(o, "footprint");
  cJSON_AddItemToObject(footprint, "daemon", footprint_json(r.daemon));
  cJSON_AddItemToObject(footprint, "reference_mosquitto_sub", footprint_json(r.reference));
  // The rate at which the cpu_at_steady_rate windows of both processes are labelled in the table.
  cJSON_AddNumberToObject(footprint, "steady_rate_per_s", r.plan.steady_rate);

  // These repeat the aims worded in print_table, in the units of the JSON: 4096 KiB is the 4 MiB
  // of the peak RSS row. Nothing ties the two together, so a changed aim has to be changed in both
  // places.
  Json aims = cJSON_AddObjectToObject(o, "aims");
  cJSON_AddNumberToObject(aims, "daemon_share_p99_us", 100);
  cJSON_AddNumberToObject(aims, "throughput_per_s", 20000);
  cJSON_AddNumberToObject(aims, "burst_period_p99_deviation_ms", 5);
  cJSON_AddNumberToObject(aims, "peak_rss_kib", 4096);
  cJSON_AddNumberToObject(aims, "idle_cpu_percent", 0.1);
  Json targets = cJSON_AddObjectToObject(o, "targets");
  cJSON_AddNumberToObject(targets, "stock_p99_us", r.stock.latency.daemon.latency_us.p99);
  cJSON_AddNumberToObject(targets, "stock_p99_bound_us", stall_bound_us(r));
  // The same comparison and bound as in broker_targets, so the stored verdict matches the printed
  // one.
  cJSON_AddBoolToObject(targets, "stock_p99_met", r.stock.latency.daemon.latency_us.p99 <= stall_bound_us(r));
  if (relay) {
    // Only the two ratios and the aim are stored for the relay; unlike the p99 target, there is no
    // verdict key.
    cJSON_AddNumberToObject(targets, "relay_over_daemon_cpu_stock", relay_cpu_ratio(r.stock));
    cJSON_AddNumberToObject(targets, "relay_over_daemon_cpu_tuned", relay_cpu_ratio(r.tuned));
    cJSON_AddNumberToObject(targets, "relay_over_daemon_cpu_aim", 10);
  }

  // The text comes from cJSON's allocator, so cJSON_free has to release it.
  const std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(o), cJSON_free);
  const std::filesystem::path file(path);
  // A bare file name has no parent directory to create. Directories that exist already are no
  // error.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file);
  out << text.get() << '\n';
  // A file that could not be opened is caught here too, since writing to it sets the stream's
  // failure state.
  if (!out) throw std::runtime_error("cannot write " + path);
}
