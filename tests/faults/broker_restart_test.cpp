// A broker that dies and comes back, again and again, while the operator
// keeps sending: each time the daemon reconnects, subscribes again, and acts
// on the commands sent once it is back, the newest of each channel always.
#include "faults_support.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <set>

namespace faults {
namespace {

class BrokerRestarts : public FaultTest {};

struct Outage {
  int signal;              // how the broker ends
  Clock::duration length;  // how long it stays away
};

TEST_F(BrokerRestarts, EveryReconnectionRenewsTheSubscriptionAndLosesNoLaterCommand) {
  // Killed, the broker leaves the daemon with a lost connection that the
  // client library retries; ended with SIGTERM, it disconnects its clients,
  // and the daemon's own back-off reconnects. Outages shorter and longer
  // than the retry pause.
  const std::vector<Outage> outages = {{SIGKILL, 300ms}, {SIGTERM, 1500ms}, {SIGKILL, 3s}, {SIGTERM, 300ms}};
  // PWM type 3 keeps the watchdog quiet, so every frame is a command's. The
  // steady flow uses mode 1; the commands after each reconnection carry the
  // outage's own mode.
  constexpr int flow_mode = 1;
  constexpr int batch = 10;
  const auto batch_mode = [](std::size_t outage) { return 201 + static_cast<int>(outage); };

  start_daemon();
  wait_until_commands_are_taken();
  const std::optional<std::string> daemon_client = broker.client_with_keep_alive(60, 10s);
  ASSERT_TRUE(daemon_client) << "the daemon's connection is not in the broker's log";
  // mosquitto logs "<client> <qos> <topic>" once the subscription is in place.
  const std::string subscribed = *daemon_client + " 0 " + device_id;
  ASSERT_TRUE(broker.wait_for_log(subscribed, 1, 10s));

  std::atomic<int> published{0};
  Background flow([&](const std::atomic<bool>& stopping) {
    for (int i = 0; !stopping && i < 100000; ++i) {
      try {
        ++published;
        publish(pwm_command(3, flow_mode, i % 200));
      } catch (const std::runtime_error&) {
        // The test's client is between connections as well; the library
        // may still send the command once it is back.
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  for (std::size_t o = 0; o < outages.size(); ++o) {
    SCOPED_TRACE("outage " + std::to_string(o + 1));
    std::this_thread::sleep_for(500ms);
    broker.stop(outages[o].signal);
    std::this_thread::sleep_for(outages[o].length);
    broker.start();

    ASSERT_TRUE(daemon->out().wait_for_count("Connected to broker", o + 2, 30s));
    ASSERT_TRUE(broker.wait_for_log(subscribed, o + 2, 30s)) << "no new subscription";
    ASSERT_TRUE(mqtt().wait_subscribed(static_cast<int>(o + 2), 30s));
    for (int i = 0; i < batch; ++i) publish(pwm_command(3, batch_mode(o), i));

    // The batch's newest command, after any older ones of it that were not
    // yet replaced when they went out, in order, between the flow's frames.
    std::vector<std::string> expected;
    for (int i = 0; i < batch; ++i) expected.push_back(pwm_frame(3, batch_mode(o), i));
    const std::string batch_start = pwm_frame(3, batch_mode(o), 0).substr(0, 9);
    std::vector<std::string> got;
    for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      got.clear();
      for (const std::string& frame : frames_of(control.received()))
        if (frame.starts_with(batch_start)) got.push_back(frame);
      if (!got.empty() && got.back() == expected.back()) break;
    }
    ASSERT_FALSE(got.empty()) << "no command of the batch arrived";
    EXPECT_EQ(got.back(), expected.back());
    std::vector<std::ptrdiff_t> order;
    for (const std::string& frame : got)
      order.push_back(std::find(expected.begin(), expected.end(), frame) - expected.begin());
    EXPECT_TRUE(std::ranges::is_sorted(order) && std::ranges::adjacent_find(order) == order.end())
        << "frames of the batch out of order or repeated";
  }
  flow.stop();

  EXPECT_EQ(daemon->out().count("Connected to broker"), outages.size() + 1);
  // Whatever else reached the board is a whole frame of a command we sent.
  const std::string bytes = control.received();
  EXPECT_TRUE(whole_frames(bytes));
  std::set<int> modes;
  for (std::size_t at = 0; at + 5 <= bytes.size(); at += 5) {
    EXPECT_EQ(bytes[at + 1], 3) << "frame " << at / 5;
    modes.insert(static_cast<unsigned char>(bytes[at + 2]));
  }
  for (const int mode : modes)
    EXPECT_TRUE(mode == flow_mode || (mode >= batch_mode(0) && mode < batch_mode(outages.size()))) << mode;
  EXPECT_TRUE(modes.contains(flow_mode)) << "no command of the steady flow arrived";
  std::printf("steady flow: %d commands published, %zu frames in all\n", published.load(), bytes.size() / 5);
}

}  // namespace
}  // namespace faults
