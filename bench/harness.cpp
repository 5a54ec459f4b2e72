/*
 * Runs the daemon, and a relay if asked, against a private broker and measures the time from
 * publishing a command to its frame on the car's terminal. The constructor starts the processes
 * and the clients; wait_until_commands_accepted() and warm_up() then show that the paths work.
 * run_stream() reserves a block of sequence numbers, stamps each publish, and match() pairs the
 * arrivals with the commands by tag. The probes, the warm-up, the streams and send_command() share
 * next_seq_. Old arrivals must be taken before a new stream, or they would be matched to its
 * commands.
 */
#include "harness.h"

#include "testkit/clock.h"
#include "testkit/wire.h"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <thread>

// Polled, not waited on: wait() and run_stream() throw on their own thread once they see it set,
// so the destructors still stop the children.
std::atomic<bool> interrupted{false};

namespace {

constexpr const char* device_id = "dunecrawl-bench";

// Arrivals stop counting as late ones once nothing came for this long.
constexpr Nanos quiet_after = 500 * ns_per_ms;
// Even with the count reached, frames may still come: stop frames count too.
constexpr Nanos settle_after = 30 * ns_per_ms;
// The hard limit on waiting after the last publish, even while frames still trickle in.
constexpr Nanos arrival_budget = 15 * ns_per_s;

void check_interrupted() {
  if (interrupted) throw std::runtime_error("interrupted");
}

// The car's topic is also its process's device ID, and the terminals are its own, so the daemon
// and the relay can share a broker without mixing their commands or frames.
std::vector<std::string> car_environment(int port, const Car& car) {
  std::vector<std::string> env = testkit::inherited_environment("DUNECRAWL_");
  env.push_back("DUNECRAWL_BROKER_HOST=127.0.0.1");
  env.push_back("DUNECRAWL_BROKER_PORT=" + std::to_string(port));
  env.push_back("DUNECRAWL_DEVICE_ID=" + car.topic);
  env.push_back("DUNECRAWL_CONTROL_PORT=" + car.control.path());
  env.push_back("DUNECRAWL_GPS_PORT=" + car.gps.path());
  // The viewer and the refresh script are stand-ins that exit at once.
  env.push_back("DUNECRAWL_VIEWER_HOST=localhost");
  env.push_back("DUNECRAWL_BROWSER=/bin/true");
  env.push_back("DUNECRAWL_REFRESH_SCRIPT=/bin/true");
  return env;
}

// Matches arrivals to the commands seq_base .. seq_base+count-1. Both the
// broker and the daemon keep a publisher's order, so a cursor walks
// forward; a tag further ahead than expected means the ones between were
// lost.
void match(const std::vector<Arrival>& arrivals, std::uint32_t seq_base, const std::vector<Nanos>& published,
           StreamResult& r) {
  std::vector<double> latencies;
  latencies.reserve(published.size());
  r.series.reserve(published.size());
  std::size_t cursor = 0;
  Nanos last = 0;
  for (const Arrival& a : arrivals) {
    if (a.tag_index < 0) {
      ++r.other;
      continue;
    }
    const auto expected = static_cast<int>((seq_base + cursor) % tag_count);
    // Tags repeat every tag_count commands, so the distance is taken modulo that; adding tag_count
    // first keeps it from going negative. With the last tag expected and tag 0 arriving, ahead is
    // 1. A run of losses must stay shorter than tag_count to be told apart.
    const std::size_t ahead =
        static_cast<std::size_t>((a.tag_index - expected + static_cast<int>(tag_count)) % static_cast<int>(tag_count));
    // A tag that would lie past the last command is not from this stream; the cursor stays where
    // it is.
    if (cursor + ahead >= published.size()) {
      ++r.other;
      continue;
    }
    // With the cursor at 5 and the tag of command 7 arriving, ahead is 2: positions 5 and 6 are
    // noted as lost, and the arrival is matched to 7. Positions count from the stream's start, and
    // only the first ten are kept.
    for (std::size_t k = cursor; k < cursor + ahead && r.first_lost.size() < 10; ++k) r.first_lost.push_back(k);
    cursor += ahead;
    latencies.push_back(static_cast<double>(a.at - published[cursor]) / static_cast<double>(ns_per_us));
    r.series.emplace_back(published[cursor], latencies.back());
    last = std::max(last, a.at);
    ++cursor;
  }
  r.sent = published.size();
  // Read before the latencies are moved away below. Each match uses up one position, so received
  // cannot exceed sent.
  r.received = latencies.size();
  r.lost = r.sent - r.received;
  // Commands after the last match have no later arrival to reveal them, so they are added here.
  for (std::size_t k = cursor; k < published.size() && r.first_lost.size() < 10; ++k) r.first_lost.push_back(k);
  // A last publish at 1000 ms and a last arrival at 1003 ms give 3. The value can be negative when
  // the final commands were lost.
  if (!published.empty() && last > 0)
    r.behind_ms = static_cast<double>(last - published.back()) / static_cast<double>(ns_per_ms);
  r.latency_us = summarize(std::move(latencies));
}

// The result of a stream to a car: its frames matched to the commands.
StreamResult car_stream(FrameReader& reader, std::uint32_t seq_base, const std::vector<Nanos>& published) {
  StreamResult r;
  // Must come before take(), which sets the torn count back to zero.
  r.torn = reader.torn();
  const std::vector<FrameRecord> frames = reader.take();
  std::vector<Arrival> arrivals;
  arrivals.reserve(frames.size());
  for (const FrameRecord& f : frames) {
    if (is_stop_frame(f)) {
      ++r.stop_frames;
      continue;
    }
    arrivals.push_back({tag_index_of_frame(f.bytes[1], f.bytes[2], f.bytes[3]), f.at});
  }
  match(arrivals, seq_base, published, r);
  return r;
}

// An anonymous broker with the options' extra lines.
testkit::BrokerConfig broker_config(const HarnessOptions& options) {
  testkit::BrokerConfig config;
  config.extra = options.broker_config;
  return config;
}

}  // namespace

// A stop frame is of type 1 and has the value 0 in modes 1 to 4, but 15 in mode 5. So mode 3 with
// value 0 is one, and mode 5 with value 0 is not.
bool is_stop_frame(const FrameRecord& frame) {
  const auto& b = frame.bytes;
  return b[1] == 1 && b[2] >= 1 && b[2] <= 5 && b[3] == (b[2] == 5 ? 15 : 0);
}

void Car::start(const std::vector<std::string>& argv, int broker_port, const std::filesystem::path& dir,
                const std::string& name) {
  // Its trace lines go to a pipe we drain, as they would to the journal.
  const AppendFile err(dir / (name + ".err"));
  process.start({.argv = argv,
                 .env = car_environment(broker_port, *this),
                 .stdout_fd = output.write_end(),
                 .stderr_fd = err.fd(),
                 .own_process_group = true});
  // While the bench held its own copy of the write end, the pipe's reader would see no end of file
  // when the child exits.
  output.close_write_end();
}

Harness::Harness(const HarnessOptions& options)
    : broker_(dir_.path(), broker_config(options)),
      spare_reader_(spare_),
      floor_topic_(std::string(device_id) + "-floor"),
      reference_topic_(std::string(device_id) + "-reference"),
      daemon_(device_id) {
  // Decided before the steps below can throw, so that a failed start still leaves its logs.
  if (options.keep_temp) dir_.keep();
  broker_.start();
  const std::string port = std::to_string(broker_.port());
  const AppendFile reference_out(dir_.path() / "reference.out");
  const AppendFile reference_err(dir_.path() / "reference.err");
  // An ordinary mosquitto_sub as a subscriber to compare with. Its arrivals are not counted by the
  // bench; it only has to be there while a stream includes the reference topic.
  reference_.start({.argv = {testkit::find_program("mosquitto_sub"), "-h", "127.0.0.1", "-p", port, "-V", "5", "-i",
                             std::string(device_id) + "-ref", "-t", reference_topic_},
                    .env = testkit::inherited_environment("DUNECRAWL_"),
                    .stdout_fd = reference_out.fd(),
                    .stderr_fd = reference_err.fd(),
                    .own_process_group = true});

  // A wrapper and its own arguments go in front: wrap {"tool", "-x"} gives the tool's full path,
  // -x, then the daemon's path.
  std::vector<std::string> argv = options.wrap;
  argv.push_back(options.daemon.string());
  // A child's argv[0] is a path: the wrapping tool is looked up on PATH.
  argv[0] = options.wrap.empty() ? argv[0] : testkit::find_program(argv[0]);
  if (options.wrap.empty()) argv = testkit::with_rig_prefix(argv);
  // Taken before the start, so the reported start-up time includes creating the process.
  daemon_started_ = now_ns();
  daemon_.start(argv, broker_.port(), dir_.path(), "daemon");
  if (!options.relay.empty()) {
    relay_ = std::make_unique<Car>(std::string(device_id) + "-relay");
    relay_->start({options.relay.string()}, broker_.port(), dir_.path(), "relay");
  }

  publisher_ = std::make_unique<Publisher>(broker_.port(), std::string(device_id) + "-publisher");
  floor_ = std::make_unique<FloorSubscriber>(broker_.port(), std::string(device_id) + "-floor", floor_topic_);
  status_ = std::make_unique<StatusSubscriber>(broker_.port(), std::string(device_id) + "-status");
}

// The children and clients go first, while the broker is still up: broker_ is a member, destroyed
// only after this body.
Harness::~Harness() {
  daemon_.process.stop(std::chrono::seconds(3));
  relay_.reset();
  reference_.stop(std::chrono::seconds(3));
  status_.reset();
  floor_.reset();
  publisher_.reset();
}

void Harness::check_alive() {
  // Tested first, so an interruption is reported as such even if it took a child down too.
  check_interrupted();
  if (!daemon_.process.running()) throw std::runtime_error("the daemon exited; see daemon.err in the temporary folder");
  if (relay_ && !relay_->process.running())
    throw std::runtime_error("the relay exited; see relay.err in the temporary folder");
  if (!broker_.running()) throw std::runtime_error("the broker exited; see broker.log in the temporary folder");
}

void Harness::wait(Nanos duration) {
  const Nanos end = now_ns() + duration;
  // Zero makes the first pass serve the link and check the processes at once, even in a short
  // wait; after that it happens every 500 ms.
  Nanos next_service = 0;
  for (Nanos now = now_ns(); now < end; now = now_ns()) {
    if (now >= next_service) {
      publisher_->service();
      check_alive();
      next_service = now + 500 * ns_per_ms;
    }
    // Short slices keep the service on time, and the minimum keeps the last slice from passing the
    // end.
    sleep_until(std::min(end, now + 20 * ns_per_ms));
  }
}

bool Harness::probe_until_frame(Car& car, Nanos budget) {
  // Empties the reader, so that a pending frame below can only be an answer from now on.
  car.reader.take();
  const Nanos deadline = now_ns() + budget;
  while (now_ns() < deadline) {
    publisher_->publish(car.topic, command_payload(next_seq_++));
    wait(100 * ns_per_ms);
    if (car.reader.pending() > 0) {
      // Earlier probes may still be on their way; their frames are let in and thrown away, so they
      // don't turn up in a later measurement.
      wait(200 * ns_per_ms);
      car.reader.take();
      return true;
    }
  }
  return false;
}

double Harness::wait_until_commands_accepted() {
  if (!probe_until_frame(daemon_, 30 * ns_per_s))
    throw std::runtime_error("the daemon wrote no frame for 30 s of probe commands");
  // The probe waited 200 ms after the frame.
  const double seconds = static_cast<double>(now_ns() - daemon_started_ - 200 * ns_per_ms) / 1e9;
  if (relay_ && !probe_until_frame(*relay_, 30 * ns_per_s))
    throw std::runtime_error("the relay wrote no frame for 30 s of probe commands");
  // The time runs from the daemon's start, so work done between the constructor and this call
  // counts too. Probes go out every 100 ms, which limits how fine the result can be. The relay's
  // probe comes later and is not included.
  return seconds;
}

void Harness::warm_up() {
  floor_->take();
  for (int i = 0; i < 10; ++i) {
    publisher_->publish(floor_topic_, command_payload(next_seq_++));
    publisher_->publish(reference_topic_, command_payload(next_seq_));
  }
  publisher_->flush();
  const Nanos deadline = now_ns() + 5 * ns_per_s;
  while (floor_->pending() < 10 && now_ns() < deadline) wait(20 * ns_per_ms);
  // All ten must arrive, which shows that the subscription is in place before a stream counts a
  // missing message as lost.
  if (floor_->pending() < 10) throw std::runtime_error("the floor subscriber receives nothing");
  floor_->take();
}

std::vector<FrameRecord> Harness::take_frames(std::size_t* torn) {
  // Reading the torn count after take() would give zero. Callers that don't need it pass null.
  if (torn != nullptr) *torn = daemon_.reader.torn();
  return daemon_.reader.take();
}

std::vector<StreamResult> Harness::run_stream(double rate, std::size_t count, StreamTargets targets) {
  check_alive();
  take_frames();
  floor_->take();
  // The whole block is reserved at once, and each target gets the same payload for the same k, so
  // their results can be compared.
  const std::uint32_t seq_base = next_seq_;
  next_seq_ += static_cast<std::uint32_t>(count);
  std::vector<Nanos> to_daemon(targets.daemon ? count : 0);
  std::vector<Nanos> to_floor(targets.floor ? count : 0);
  if (targets.relay && !relay_) throw std::logic_error("a stream to the relay, but the bench runs none");
  std::vector<Nanos> to_relay(targets.relay ? count : 0);
  if (relay_) relay_->reader.take();

  // The rate must be above zero. At 200 per second the period is 5 ms; with the daemon as a
  // target, the relay's send comes 1.25 ms after it, the floor's 2.5 ms and the reference's 3.75
  // ms, so the sends don't pile up.
  const auto period = static_cast<Nanos>(static_cast<double>(ns_per_s) / rate);
  const Nanos start = now_ns() + 20 * ns_per_ms;
  Nanos next_service = start + 10 * ns_per_ms;
  for (std::size_t k = 0; k < count; ++k) {
    // Counted from the start, not from the previous send, so one late send doesn't shift the rest:
    // the next ones go out at once until they have caught up.
    const Nanos slot = start + static_cast<Nanos>(k) * period;
    const std::string& payload = command_payload(seq_base + static_cast<std::uint32_t>(k));
    if (targets.daemon) {
      pace_until(slot);
      // Stamped before the call, so the time spent in publish() is part of the latency.
      to_daemon[k] = now_ns();
      publisher_->publish(daemon_.topic, payload);
    }
    if (targets.relay) {
      pace_until(slot + (targets.daemon ? period / 4 : 0));
      to_relay[k] = now_ns();
      publisher_->publish(relay_->topic, payload);
    }
    if (targets.floor) {
      pace_until(slot + (targets.daemon ? period / 2 : 0));
      to_floor[k] = now_ns();
      publisher_->publish(floor_topic_, payload);
    }
    if (targets.reference) {
      pace_until(slot + period * 3 / 4);
      publisher_->publish(reference_topic_, payload);
    }
    // The link is served between commands, at most every 10 ms. The processes are not checked
    // here, only before and after the stream.
    if (const Nanos now = now_ns(); now >= next_service) {
      publisher_->service();
      next_service = now + 10 * ns_per_ms;
      if (interrupted) throw std::runtime_error("interrupted");
    }
  }
  const Nanos publish_end = now_ns();
  publisher_->flush();

  // Wait for the arrivals: all of them, or until they stop coming.
  const auto arrived = [&] {
    return (targets.daemon ? frames_pending() : 0) + (targets.floor ? floor_->pending() : 0) +
           (targets.relay ? relay_->reader.pending() : 0);
  };
  // The reference is left out, as its arrivals can't be seen: 1000 commands to the daemon and the
  // floor make 2000.
  const std::size_t expected = count * ((targets.daemon ? 1 : 0) + (targets.floor ? 1 : 0) + (targets.relay ? 1 : 0));
  const Nanos give_up = now_ns() + arrival_budget;
  std::size_t seen = arrived();
  Nanos last_change = now_ns();
  for (;;) {
    const Nanos quiet = now_ns() - last_change;
    // If 990 of 1000 arrive, the count is never reached and the loop ends 500 ms after the last
    // one; with all 1000 it ends after 30 ms of quiet.
    if (now_ns() >= give_up || quiet >= quiet_after || (seen >= expected && quiet >= settle_after)) break;
    sleep_for(2 * ns_per_ms);
    if (const std::size_t now_seen = arrived(); now_seen != seen) {
      seen = now_seen;
      last_change = now_ns();
    }
  }

  const double span_s = static_cast<double>(publish_end - start) / static_cast<double>(ns_per_s);
  // The places are fixed: daemon, floor, relay. A target that was not asked for keeps an empty
  // result in its place.
  std::vector<StreamResult> results(3);
  if (targets.daemon) results[0] = car_stream(daemon_.reader, seq_base, to_daemon);
  if (targets.floor) match(floor_->take(), seq_base, to_floor, results[1]);
  if (targets.relay) results[2] = car_stream(relay_->reader, seq_base, to_relay);
  for (StreamResult& r : results) {
    r.rate = rate;
    // The span ends with the last send, not a period later: 1000 commands to the daemon alone at
    // 200 per second take about 4.995 s and give 200.2.
    r.achieved_rate = span_s > 0 ? static_cast<double>(count) / span_s : 0;
  }
  // If a process died during the stream, this throws instead of returning its missing frames as
  // ordinary losses.
  check_alive();
  return results;
}

void Harness::park_watchdog() {
  // Type 3 becomes the daemon's last command; the watchdog's stop burst is for type 1.
  publisher_->publish(daemon_.topic, testkit::pwm_command(3, 0, 0));
  publisher_->flush();
}

Nanos Harness::send_command() {
  // On the same clock as FrameRecord::at, so the caller can subtract one from the other.
  const Nanos at = now_ns();
  publisher_->publish(daemon_.topic, command_payload(next_seq_++));
  publisher_->flush();
  return at;
}

// Measures the terminal and its reader alone: frames are written straight to the spare terminal,
// with no broker or daemon between. A rate of 100 over 2 s makes 200 frames.
Summary Harness::pty_floor(double rate, Nanos duration) {
  spare_reader_.take();
  const auto count = static_cast<std::size_t>(rate * static_cast<double>(duration) / static_cast<double>(ns_per_s));
  std::vector<Nanos> written(count);
  // The writer runs beside the caller, which keeps waiting (and serving the
  // broker link) meanwhile.
  std::thread writer([&] {
    // Timer slack belongs to a thread, so the new thread has to set its own.
    tighten_timer_slack();
    const auto period = static_cast<Nanos>(static_cast<double>(ns_per_s) / rate);
    const Nanos start = now_ns() + 10 * ns_per_ms;
    for (std::size_t k = 0; k < count && !interrupted; ++k) {
      const Tag tag = tag_of(static_cast<std::uint32_t>(k));
      const FrameBytes frame{0xAA, 1, tag.mode, tag.value_byte, 0xFE};
      pace_until(start + static_cast<Nanos>(k) * period);
      written[k] = now_ns();
      spare_.write_to_slave(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
    }
  });
  wait(duration + 100 * ns_per_ms);
  // The write times are filled in by the writer, so they may only be read after the join.
  writer.join();
  // Gives the capture thread time to read the last frames before they are taken.
  wait(100 * ns_per_ms);
  std::vector<Arrival> arrivals;
  for (const FrameRecord& f : spare_reader_.take())
    arrivals.push_back({tag_index_of_frame(f.bytes[1], f.bytes[2], f.bytes[3]), f.at});
  StreamResult r;
  // The writer numbers its frames from 0, apart from next_seq_, so the base is 0 here.
  match(arrivals, 0, written, r);
  return r.latency_us;
}

void Harness::write_gps(const std::string& line) { daemon_.gps.write(line); }

// After this, wait() and run_stream() throw, because check_alive() finds no running daemon. The
// result is 0 when the process has no status to give.
int Harness::stop_daemon() {
  daemon_.process.stop(std::chrono::seconds(3));
  return daemon_.process.status().value_or(0);
}
