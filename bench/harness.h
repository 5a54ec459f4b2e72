// The bench's world: private broker, pseudo-terminals, the bench's MQTT
// clients, the daemon under test, the relay baseline beside it and a
// reference client, and the streams of commands it sends through them.
//
// Thread safety: a Harness is driven by the bench's main thread. Its frame
// readers and subscribers run threads of their own (see frame_reader.h and
// mqtt_clients.h); the pty floor runs a writer thread of its own.
#pragma once

#include "clock.h"
#include "frame_reader.h"
#include "mqtt_clients.h"
#include "processes.h"
#include "stats.h"

#include "testkit/broker.h"
#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/pty.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Set by SIGINT or SIGTERM; every wait of the bench checks it.
extern std::atomic<bool> interrupted;

struct HarnessOptions {
  std::filesystem::path daemon;
  // Words put before the daemon's path; without them, those of
  // DUNECRAWL_RIG_PREFIX.
  std::vector<std::string> wrap;
  bool keep_temp = false;
  std::vector<std::string> broker_config;  // extra lines for the broker
  // The relay baseline, run beside the daemon with its own topic and
  // terminals; empty: none.
  std::filesystem::path relay{};
};

// Where a stream goes: to the daemon (measured at its frames), to the plain
// subscriber (the broker floor), to the reference client (not measured), to
// the relay (measured at its frames).
struct StreamTargets {
  bool daemon = false;
  bool floor = false;
  bool reference = false;
  bool relay = false;
};

struct StreamResult {
  double rate = 0;           // commands per second offered
  double achieved_rate = 0;  // what the publisher managed
  std::size_t sent = 0;
  std::size_t received = 0;  // matched to a command
  std::size_t lost = 0;
  std::vector<std::size_t> first_lost;  // indices of the first few lost ones
  std::size_t torn = 0;                 // frames with wrong end bytes
  std::size_t stop_frames = 0;          // watchdog frames seen in the stream
  std::size_t other = 0;                // anything else
  double behind_ms = 0;                 // last arrival after the last publish
  Summary latency_us;
  // Every matched message: when it was published (bench clock) and its
  // latency in µs, for a closer look (--keep-temp writes them out).
  std::vector<std::pair<Nanos, double>> series;
};

// A program that drives the car (the daemon, or the relay): its terminals
// for the two serial ports, its topic, its drained stdout.
struct Car {
  explicit Car(std::string topic_name) : topic(std::move(topic_name)) {}
  // Starts `argv` with the car's settings; its stderr goes to NAME.err in
  // `dir`.
  void start(const std::vector<std::string>& argv, int broker_port, const std::filesystem::path& dir,
             const std::string& name);

  testkit::Pty control;
  testkit::Pty gps;
  FrameReader reader{control};
  std::string topic;
  OutputDrain output;
  testkit::Process process;
};

class Harness {
 public:
  explicit Harness(const HarnessOptions& options);
  ~Harness();

  const std::filesystem::path& temp() const { return dir_.path(); }
  pid_t daemon_pid() const { return daemon_.process.pid(); }
  pid_t reference_pid() const { return reference_.pid(); }
  // -1 without a relay, or once it was stopped.
  pid_t relay_pid() const { return relay_ ? relay_->process.pid() : -1; }
  const std::string& device_topic() const { return daemon_.topic; }

  // Sends probe commands until the daemon writes a frame for one, i.e. until
  // its start-up grace window is over, and then until the relay does.
  // Returns the seconds from the daemon's start to its first frame.
  double wait_until_commands_accepted();
  // Checks that the floor and reference subscriptions are live.
  void warm_up();

  // `count` messages per target at `rate` per second, evenly spaced; with
  // several targets they interleave (daemon at 0, floor at 1/2, reference at
  // 3/4 of each period). Waits until everything arrived or arrivals stop.
  // Results: [0] daemon, [1] floor, [2] relay (empty unless targeted).
  std::vector<StreamResult> run_stream(double rate, std::size_t count, StreamTargets targets);

  // One command that puts the watchdog to rest (PWM type 3, which never
  // trips it).
  void park_watchdog();
  // One type-1 command; returns when it was published.
  Nanos send_command();

  // Frames since the last call, and the torn count with them.
  std::vector<FrameRecord> take_frames(std::size_t* torn = nullptr);
  std::size_t frames_pending() const { return daemon_.reader.pending(); }

  // 5-byte writes on a spare terminal's slave, read on its master, at
  // `rate` per second for `duration`: what the terminal layer alone costs.
  Summary pty_floor(double rate, Nanos duration);

  // Writes one GNRMC line on the GPS terminal.
  void write_gps(const std::string& line);
  StatusSubscriber& status() { return *status_; }

  // Sleeps while keeping the publisher's connection alive and checking that
  // the daemon runs; throws when it stopped or the bench was interrupted.
  void wait(Nanos duration);
  void check_alive();
  // Ends the daemon; returns its wait status.
  int stop_daemon();
  // Ends the relay, once its figures are taken, so that it costs the
  // machine nothing in the later phases.
  void stop_relay() { relay_.reset(); }
  // What the daemon wrote to stdout so far.
  const OutputDrain& daemon_output() const { return daemon_.output; }

 private:
  // Probes `car` until it writes a frame, for up to `budget`; false if it
  // never did.
  bool probe_until_frame(Car& car, Nanos budget);

  std::uint32_t next_seq_ = 0;
  testkit::TempDir dir_{"dunecrawl-bench"};
  MqttLibrary library_;
  testkit::Broker broker_;
  testkit::Pty spare_;
  FrameReader spare_reader_;
  std::string floor_topic_;
  std::string reference_topic_;
  testkit::Process reference_;
  Car daemon_;
  std::unique_ptr<Car> relay_;
  // Created after the children start: libmosquitto opens its sockets
  // without close-on-exec, and the children must not inherit them.
  std::unique_ptr<Publisher> publisher_;
  std::unique_ptr<FloorSubscriber> floor_;
  std::unique_ptr<StatusSubscriber> status_;
  Nanos daemon_started_ = 0;
};

// True for one of the five watchdog frames AA t c v FE of type 1.
bool is_stop_frame(const FrameRecord& frame);
