/*
 * Turns a finished run's Result into text on stdout and one overall pass or fail. The figures come
 * first and judge nothing. Then each name in check_names gets a line that passes only with no
 * findings, and memory, descriptors and the daemon's survival are judged here from the Result
 * itself. All the verdicts are combined into the bool that main turns into exit status 0 or 1.
 */
#include "report.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace soak {

namespace {

// What the daemon's memory and descriptors may grow by in a run: a little
// slack for a heap that settles, nothing that grows with the commands or
// the faults.
constexpr long rss_peak_growth_kib = 2048;
// Tighter than the peak limit, so memory taken for a burst has to be largely given back. From a
// start of 9000 kB, a maximum of 10800 passes at +1800, but an end of 10100 fails at +1100.
constexpr long rss_end_growth_kib = 1024;
// Applies to the peak alone. The end has no allowance: print_report wants it at or below the
// start.
constexpr long descriptors_peak_growth = 2;

// Matches the check's name exactly. The verdict asks only for names in check_names, so findings
// under a name absent from that list would not fail the run.
std::size_t findings_of(const Figures& figures, std::string_view check) {
  return static_cast<std::size_t>(std::count_if(figures.findings.begin(), figures.findings.end(),
                                                [&](const Finding& f) { return f.check == check; }));
}

// Hands `passed` back so that the caller can print a line and fold its outcome into the total in
// one step.
bool verdict(const char* check, bool passed, const std::string& detail) {
  std::printf("  %-4s %-17s %s\n", passed ? "ok" : "FAIL", check, detail.c_str());
  return passed;
}

void print_figures(const Options& options, const Result& r) {
  const Figures& f = r.figures;
  std::printf("\n== soak: %.0f s, seed %u, daemon %s\n", r.seconds, options.seed, options.daemon.c_str());
  std::printf("commands sent %zu (of them code 0: %zu, code 2: %zu), not sent (client down) %zu\n", r.commands.sent,
              r.commands.disconnects, r.commands.refreshes, r.commands.not_sent);
  std::printf("commands accepted %zu (%zu seen only in the trace)\n", f.accepted, f.accepted_by_trace_only);
  std::printf("commands the daemon never took, by the last fault before them:");
  if (std::all_of(f.not_accepted.begin(), f.not_accepted.end(), [](std::size_t n) { return n == 0; }))
    std::printf(" none");
  // Slot 0 holds commands with no fault before them, and slot i belongs to fault i - 1, hence the
  // inclusive bound: the array has one slot more than there are fault kinds.
  for (std::size_t i = 0; i <= fault_kinds; ++i)
    if (f.not_accepted[i] > 0)
      std::printf(" %s %zu", i == 0 ? "none" : std::string(fault_name(static_cast<Fault>(i - 1))).c_str(),
                  f.not_accepted[i]);
  std::printf("\n");
  std::printf("faults:");
  for (std::size_t i = 0; i < fault_kinds; ++i)
    std::printf("%s %s %zu", i == 0 ? "" : ",", std::string(fault_name(static_cast<Fault>(i))).c_str(), r.faults[i]);
  std::printf(
      "\n        broker down %.1f s, control port stalled %.1f s, stdout stalled %.1f s, "
      "largest publish %zu bytes, flood commands %zu\n",
      r.broker_down_seconds, r.control_stall_seconds, r.stdout_stall_seconds, r.largest_publish, r.flood_commands);
  // With no burst checked there is no smallest delay, so 0 is printed in its place. The deviation
  // is kept in seconds: 0.0034 prints as 3.4 ms.
  std::printf(
      "stop bursts checked %zu: delay %.3f to %.3f s after the command's frame, worst deviation outside "
      "2.0-2.1 s %.1f ms\n",
      f.bursts_checked, f.bursts_checked ? f.delay_min : 0.0, f.delay_max, f.worst_deviation * 1000);
  std::printf("stale frames: after control-port stalls %zu, after stdout stalls %zu, elsewhere %zu\n",
              f.stale_after_control_stall, f.stale_after_stdout_stall, f.stale_elsewhere);
  std::printf("frames no command asked for %zu, stray bytes %zu (stall filler %zu, exempt)\n", f.unknown_frames,
              f.stray_bytes, f.filler_bytes);
  std::printf(
      "stall states judged %zu (%zu channels), releases sent in a stall %zu, stalls steered through %zu; "
      "times the daemon read its own frames back %zu\n",
      f.stalls_judged, f.stall_channels_judged, r.stall_releases, r.stalls_steered, f.read_backs);
  std::printf("frames of retained commands %zu (live deliveries allowed)\n", f.retained_frames);
  std::printf(
      "car link: down %.1f s; %zu returns judged, the last command lost %.1f s after one at most; "
      "the daemon lost the broker %zu times\n",
      r.car_link_down_seconds, f.link_returns, f.link_worst_return, r.broker_losses);
  std::printf("GPS port at end-of-file: daemon CPU at most %.1f %% of a core, at most %zu \"lost\" lines\n",
              f.reader_worst_cpu * 100, f.reader_worst_losses);
  std::printf("GPS: new fix in a status document after %zu of %zu returns (worst %.1f s), sentences lost %zu\n",
              f.gps_fixes_seen, f.gps_returns, f.gps_worst_delay, r.gps_sentences_lost);
  std::printf("longest time without a status document %.1f s\n", f.longest_status_gap);
  std::printf("daemon RSS kB start %ld, max %ld, end %ld; descriptors start %ld, max %ld, end %ld\n", r.rss_kib.start,
              r.rss_kib.max, r.rss_kib.end, r.descriptors.start, r.descriptors.max, r.descriptors.end);
  std::printf("daemon alive at the end: %s\n", r.daemon_alive ? "yes" : "no");
}

// The status is a raw wait status, so it is decoded by the wait macros, and only after the
// optional is known to hold one.
std::string exit_text(const Result& r) {
  if (r.daemon_alive) return "";
  if (!r.daemon_status) return "it ended";
  const int status = *r.daemon_status;
  return WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                             : "exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

bool print_report(const Options& options, const Result& r) {
  print_figures(options, r);
  const Figures& f = r.figures;
  std::printf("checks:\n");
  bool passed = true;
  // `&=` does not short-circuit, so the remaining checks still print their lines after one has
  // failed.
  for (const char* check : check_names) {
    const std::size_t n = findings_of(f, check);
    passed &= verdict(check, n == 0, n == 0 ? "" : std::to_string(n) + " findings");
  }
  // Gauge::sample takes start from its first value, so a negative start means nothing was
  // recorded. Memory and descriptors then both fail, since differences between unset values prove
  // nothing.
  const bool sampled = r.rss_kib.start >= 0;
  // The maximum also takes in the kernel's high-water mark once that rises above its baseline, so
  // a spike between two samples counts towards the peak.
  passed &= verdict("memory",
                    sampled && r.rss_kib.max - r.rss_kib.start <= rss_peak_growth_kib &&
                        r.rss_kib.end - r.rss_kib.start <= rss_end_growth_kib,
                    "peak +" + std::to_string(r.rss_kib.max - r.rss_kib.start) + " kB, end +" +
                        std::to_string(r.rss_kib.end - r.rss_kib.start) + " kB");
  // From a start of 12, a maximum of 14 and an end of 12 pass, while an end of 13 fails as a
  // descriptor left open.
  passed &= verdict("descriptors",
                    sampled && r.descriptors.max - r.descriptors.start <= descriptors_peak_growth &&
                        r.descriptors.end <= r.descriptors.start,
                    "peak +" + std::to_string(r.descriptors.max - r.descriptors.start) + ", end +" +
                        std::to_string(r.descriptors.end - r.descriptors.start));
  // An exit with status 0 fails too, because the daemon is expected to outlive the run.
  passed &= verdict("daemon alive", r.daemon_alive, exit_text(r));
  std::printf("soak: %s\n", passed ? "passed" : "FAILED");
  return passed;
}

}  // namespace soak
