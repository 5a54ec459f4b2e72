// dunecrawl-sim: stands in for the car's control board and GPS receiver on
// two pseudo-terminals, so the daemon runs on a bench without the car.
//
// One thread: a poll loop over the control port, the signal descriptor and
// a 10 ms tick that paces the GPS output.
#include "control_decoder.h"
#include "nmea.h"

#include "testkit/pty.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* usage =
    "usage: dunecrawl-sim [options]\n"
    "Stands in for the car's control board and GPS receiver on two pseudo-terminals.\n"
    "\n"
    "  --control-link PATH  make PATH a symbolic link to the control board's terminal\n"
    "  --gps-link PATH      make PATH a symbolic link to the GPS receiver's terminal\n"
    "  --nmea FILE          play this NMEA capture, over and over, instead of a generated drive\n"
    "  --no-fix SECONDS     generated drive: seconds without a fix at the start (default 5)\n"
    "  --reply HEX          send these bytes to the daemon after every well-formed frame\n"
    "  --every-burst        one line for every watchdog stop burst, instead of folding repeats\n"
    "  --help               this text\n"
    "\n"
    "Ends on Ctrl-C or SIGTERM, removing the links it made.\n";

struct Options {
  std::string control_link;
  std::string gps_link;
  std::string nmea_file;
  double no_fix_seconds = 5;
  std::vector<std::uint8_t> reply;
  bool every_burst = false;
};

// Parses the command line; nullopt after printing what is wrong.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (arg == "--every-burst") {
      o.every_burst = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "dunecrawl-sim: %s needs a value (or is unknown)\n%s", arg.c_str(), usage);
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (arg == "--control-link") {
      o.control_link = value;
    } else if (arg == "--gps-link") {
      o.gps_link = value;
    } else if (arg == "--nmea") {
      o.nmea_file = value;
    } else if (arg == "--no-fix") {
      char* end = nullptr;
      o.no_fix_seconds = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || o.no_fix_seconds < 0) {
        std::fprintf(stderr, "dunecrawl-sim: --no-fix wants seconds, not \"%s\"\n", value.c_str());
        return std::nullopt;
      }
    } else if (arg == "--reply") {
      const auto bytes = sim::parse_hex(value);
      if (!bytes) {
        std::fprintf(stderr, "dunecrawl-sim: --reply wants hexadecimal bytes such as \"06\" or \"10 20\"\n");
        return std::nullopt;
      }
      o.reply = *bytes;
    } else {
      std::fprintf(stderr, "dunecrawl-sim: unknown option %s\n%s", arg.c_str(), usage);
      return std::nullopt;
    }
  }
  return o;
}

// Seconds since the simulator started, on the monotonic clock.
class Stopwatch {
 public:
  double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::string seconds_text(double seconds) {
  std::array<char, 32> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%g s", seconds);
  return buffer.data();
}

void say(double at, const char* source, const std::string& text) {
  std::printf("%9.3f  %-7s  %s\n", at, source, text.c_str());
}

void say_reports(const std::vector<sim::Report>& reports) {
  for (const sim::Report& r : reports) say(r.at, "control", sim::describe(r));
}

// Writes what the port takes now; the rest is for a later call. Returns
// the count written (0 when the port is full or failed).
std::size_t write_some(int fd, const std::uint8_t* data, std::size_t size) {
  const ssize_t n = write(fd, data, size);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// What goes out on the GPS port: a capture played over and over, or the
// generated drive, one epoch a second, both at 9600-baud pacing.
class GpsSide {
 public:
  // Bytes of generated epochs that may wait for a reader; beyond that an
  // epoch is dropped, as a receiver's UART would lose it.
  static constexpr std::size_t max_backlog = 4096;
  // Credit for a full port: about a tenth of a second of the line.
  static constexpr std::size_t max_credit = 96;

  GpsSide(const Options& options, int fd) : fd_(fd), drive_(options.no_fix_seconds) {
    if (options.nmea_file.empty()) return;
    std::ifstream file(options.nmea_file, std::ios::binary);
    capture_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    capture_ok_ = file.good() || file.eof();
  }
  bool playing_capture() const { return !capture_.empty(); }
  bool capture_ok() const { return capture_ok_ && !capture_.empty(); }
  int dropped_epochs() const { return dropped_epochs_; }

  void tick(double now) {
    refill(now);
    const std::size_t allowed = pacer_.allowance(now);
    const std::size_t waiting = queue_.size() - sent_;
    const std::size_t n = std::min(allowed, waiting);
    if (n == 0) return;
    const std::size_t written = write_some(fd_, reinterpret_cast<const std::uint8_t*>(queue_.data() + sent_), n);
    pacer_.sent(written);
    sent_ += written;
  }

 private:
  void refill(double now) {
    if (playing_capture()) {
      if (sent_ < queue_.size()) return;
      if (!queue_.empty()) say(now, "gps", "capture played through; starting it again");
      queue_ = capture_;
      sent_ = 0;
      return;
    }
    while (now >= next_epoch_) {
      if (sent_ == queue_.size()) {
        queue_.clear();
        sent_ = 0;
      }
      const sim::nmea::Fix fix = drive_.at(next_epoch_);
      if (fix.valid && !had_fix_) {
        had_fix_ = true;
        const auto lat = sim::nmea::latitude(fix.latitude);
        const auto lon = sim::nmea::longitude(fix.longitude);
        say(now, "gps", "fix acquired: " + lat.field + "," + lat.hemisphere + " " + lon.field + "," + lon.hemisphere);
      }
      if (queue_.size() - sent_ > max_backlog) {
        ++dropped_epochs_;
      } else {
        queue_ += drive_.epoch(next_epoch_, std::time(nullptr));
      }
      next_epoch_ += 1;
    }
  }

  int fd_;
  sim::nmea::Drive drive_;
  sim::nmea::Pacer pacer_{sim::nmea::bytes_per_second_9600, max_credit};
  std::string capture_;
  bool capture_ok_ = false;
  std::string queue_;
  std::size_t sent_ = 0;
  double next_epoch_ = 0;
  bool had_fix_ = false;
  int dropped_epochs_ = 0;
};

// The signals that end the run, taken through a descriptor so the loop
// sees them between two steps rather than inside one.
int open_signal_fd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// A symbolic link to a terminal for the time we run; none when `link` is
// empty.
class Link {
 public:
  Link(std::string link, std::string target) : link_(std::move(link)), target_(std::move(target)) {
    if (!link_.empty()) testkit::make_link(link_, target_);
  }
  ~Link() {
    if (!link_.empty() && !testkit::remove_link(link_, target_))
      std::fprintf(stderr, "dunecrawl-sim: remove link %s: %s\n", link_.c_str(), std::strerror(errno));
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

 private:
  std::string link_;
  std::string target_;
};

void report_ports(const Options& o, const testkit::Pty& control, const testkit::Pty& gps, const GpsSide& gps_side) {
  say(0, "sim",
      "control board on " + control.path() + (o.control_link.empty() ? "" : " (link " + o.control_link + ")"));
  std::string what = "GPS receiver on " + gps.path() + (o.gps_link.empty() ? "" : " (link " + o.gps_link + ")");
  if (gps_side.playing_capture()) {
    what += ", playing " + o.nmea_file + " at 9600 baud";
  } else {
    what += ", generated drive at 9600 baud, no fix for the first " + seconds_text(o.no_fix_seconds);
  }
  say(0, "sim", what);
  if (!o.reply.empty()) say(0, "sim", "replying [" + sim::hex(o.reply) + "] to every well-formed frame");
}

// Runs until a signal or a failed poll; the links are removed on the way
// out, whatever ends the run.
int run(const Options& options, int signal_fd) {
  testkit::Pty control;
  testkit::Pty gps;
  GpsSide gps_side(options, gps.master());
  if (!options.nmea_file.empty() && !gps_side.capture_ok()) {
    std::fprintf(stderr, "dunecrawl-sim: cannot read an NMEA capture from %s\n", options.nmea_file.c_str());
    return 1;
  }
  const Link control_link(options.control_link, control.path());
  const Link gps_link(options.gps_link, gps.path());

  const Stopwatch clock;
  report_ports(options, control, gps, gps_side);
  sim::ControlDecoder decoder(!options.every_burst);
  int frames_seen = 0;
  std::string stopped_by;
  std::array<std::uint8_t, 4096> buffer{};
  while (stopped_by.empty()) {
    std::array<pollfd, 2> fds{{{signal_fd, POLLIN, 0}, {control.master(), POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), 10) < 0 && errno != EINTR) {
      std::perror("dunecrawl-sim: poll");
      stopped_by = "an error";
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      const bool whole = read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
      const char* name = whole ? sigabbrev_np(static_cast<int>(info.ssi_signo)) : nullptr;
      stopped_by = name != nullptr ? std::string("SIG") + name : std::string("a signal");
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = read(control.master(), buffer.data(), buffer.size());
      if (n > 0) {
        say_reports(decoder.feed(std::span(buffer.data(), static_cast<std::size_t>(n)), clock.now()));
        for (; frames_seen < decoder.frames_split(); ++frames_seen) {
          if (!options.reply.empty()) write_some(control.master(), options.reply.data(), options.reply.size());
        }
      }
    }
    say_reports(decoder.idle(clock.now()));
    gps_side.tick(clock.now());
  }

  say_reports(decoder.finish());
  const sim::ControlTotals& t = decoder.totals();
  std::string summary = "stopped by " + stopped_by + ": " + std::to_string(t.frames) + " frames, " +
                        std::to_string(t.stop_bursts) + " stop bursts, " + std::to_string(t.garbage_bytes) +
                        " garbage bytes";
  if (gps_side.dropped_epochs() > 0)
    summary += ", " + std::to_string(gps_side.dropped_epochs()) + " GPS epochs dropped (port not read)";
  say(clock.now(), "sim", summary);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A reader of our output that goes away must not stop us before the
  // links are removed.
  signal(SIGPIPE, SIG_IGN);
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) return 2;

  const int signal_fd = open_signal_fd();
  if (signal_fd < 0) {
    std::perror("dunecrawl-sim: signalfd");
    return 1;
  }
  try {
    return run(*options, signal_fd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dunecrawl-sim: %s\n", e.what());
    return 1;
  }
}
