// The broker link: a broker that comes up late or restarts, refused
// credentials, the password file, and the settings that stop the daemon
// before it starts.
#include "testkit/gtest/daemon_test.h"

#include <sys/wait.h>

namespace e2e {
using namespace testkit;
namespace {

class BrokerLink : public DaemonTest {};

TEST_F(BrokerLink, ConnectsWhenTheBrokerComesUpAfterTheDaemon) {
  broker.stop();
  start_daemon();
  ASSERT_TRUE(daemon->err().wait_for("Failed to connect to broker", 10s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(daemon->out().find("Connected to broker"));

  broker.start();
  ASSERT_TRUE(daemon->out().wait_for("Connected to broker", 20s));
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  ASSERT_TRUE(wait_for_frames(1, 10s));
  EXPECT_EQ(control_frames()[0].hex, "AA 01 02 4B FE");
}

TEST_F(BrokerLink, RenewsItsSubscriptionWhenTheBrokerRestarts) {
  start_daemon();
  wait_until_commands_are_taken();
  // PWM type 3, so that no stop frame comes between the command frames.
  command_and_wait(pwm_command(3, 1, 20), "gvalTemp:20");
  ASSERT_TRUE(wait_for_frames(1, 10s));

  broker.stop();
  std::this_thread::sleep_for(1s);
  broker.start();
  ASSERT_TRUE(daemon->out().wait_for_count("Connected to broker", 2, 30s));
  ASSERT_TRUE(mqtt().wait_subscribed(2, 30s));
  // The broker keeps no sessions, so only a new subscription of the daemon
  // brings the command; it may still be on its way when the command is
  // first sent.
  for (const auto deadline = Clock::now() + 15s; control_frames().size() < 2 && Clock::now() < deadline;) {
    publish(pin_command(7, 1));
    wait_for_frames(2, 500ms);
  }
  const std::vector<Frame> frames = control_frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].hex, "AA 03 01 14 FE");
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].hex, "AA EE 07 01 FE");
}

TEST_F(BrokerLink, RetriesRefusedCredentialsWithBackOffUntilAccepted) {
  constexpr const char* refused = "Connection failed with code 135";
  // Each wait is drawn from zero up to a bound that doubles: 1 s, 2 s, 4 s.
  start_daemon({{"DUNECRAWL_BROKER_PASSWORD", "not-the-password"},
                {"DUNECRAWL_BROKER_BACKOFF_BASE", "1000"},
                {"DUNECRAWL_BROKER_BACKOFF_CAP", "4000"}});
  ASSERT_TRUE(daemon->err().wait_for_count(refused, 4, 30s));
  const std::vector<Line> errors = daemon->err().lines();
  std::vector<Clock::time_point> times;
  // Each refusal is the library's line, then the reason in words with what
  // to check.
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i % 2 == 1) {
      EXPECT_EQ(errors[i].text,
                "the broker refused the connection: Not authorized (135): check DUNECRAWL_BROKER_USER and the broker "
                "password (under the service, /etc/dunecrawl/broker-password)");
      continue;
    }
    EXPECT_EQ(errors[i].text, refused);
    times.push_back(errors[i].time);
  }
  ASSERT_GE(times.size(), 4u);
  // It neither gives up nor waits past the bound (a refusal itself takes
  // next to no time, a loaded machine's scheduling aside), nor hammers the
  // broker: three waits without any pause would take milliseconds, while
  // three draws as small as 0.1 s together come once in 50 000 runs.
  const std::vector<double> bounds{1.0, 2.0, 4.0};
  for (std::size_t i = 0; i < bounds.size(); ++i)
    EXPECT_LT(seconds_between(times[i], times[i + 1]), bounds[i] + 1.0) << "wait " << i + 1;
  EXPECT_GT(seconds_between(times[0], times[3]), 0.1);
  EXPECT_FALSE(daemon->out().find("Connected to broker"));

  // Once the broker takes the password the daemon connects by itself.
  broker.set_password(broker_user, "not-the-password");
  broker.stop();
  broker.start();
  ASSERT_TRUE(daemon->out().wait_for("Connected to broker", 30s));
}

TEST_F(BrokerLink, TakesThePasswordFromAFile) {
  write_file(dir / "broker-password", std::string(broker_password) + "\n");
  start_daemon({{"DUNECRAWL_BROKER_PASSWORD", std::nullopt},
                {"DUNECRAWL_BROKER_PASSWORD_FILE", (dir / "broker-password").string()}});
  ASSERT_TRUE(daemon->out().wait_for("Connected to broker", 20s));
  EXPECT_TRUE(daemon->err().lines().empty());
}

struct BadSetting {
  const char* name;
  std::map<std::string, std::optional<std::string>> changes;
  const char* variable;
};

class BadSettings : public DaemonTest, public ::testing::WithParamInterface<BadSetting> {};

TEST_P(BadSettings, EndTheDaemonWithStatus2AndOneLine) {
  write_file(dir / "broker-password", std::string(broker_password) + "\n");
  std::map<std::string, std::optional<std::string>> changes = GetParam().changes;
  for (auto& [name, value] : changes)
    if (value && value->starts_with("@")) value = (dir / value->substr(1)).string();
  start_daemon(changes);

  const std::optional<int> status = daemon->wait_exit(10s);
  ASSERT_TRUE(status) << "the daemon kept running";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  daemon->stop();
  const std::vector<Line> errors = daemon->err().lines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].text.find(GetParam().variable), std::string::npos) << errors[0].text;
  EXPECT_EQ(daemon->out().text(), "");
  EXPECT_TRUE(control_frames().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BadSettings,
    ::testing::Values(
        BadSetting{"MissingBrokerHost", {{"DUNECRAWL_BROKER_HOST", std::nullopt}}, "DUNECRAWL_BROKER_HOST"},
        BadSetting{"EmptyBrokerHost", {{"DUNECRAWL_BROKER_HOST", ""}}, "DUNECRAWL_BROKER_HOST"},
        BadSetting{"PortZero", {{"DUNECRAWL_BROKER_PORT", "0"}}, "DUNECRAWL_BROKER_PORT"},
        BadSetting{"PortTooLarge", {{"DUNECRAWL_BROKER_PORT", "65536"}}, "DUNECRAWL_BROKER_PORT"},
        BadSetting{"PortNotANumber", {{"DUNECRAWL_BROKER_PORT", "18x3"}}, "DUNECRAWL_BROKER_PORT"},
        BadSetting{"EmptyDeviceId", {{"DUNECRAWL_DEVICE_ID", ""}}, "DUNECRAWL_DEVICE_ID"},
        BadSetting{"DeviceIdWithPlus", {{"DUNECRAWL_DEVICE_ID", "car/+/x"}}, "DUNECRAWL_DEVICE_ID"},
        BadSetting{"DeviceIdWithHash", {{"DUNECRAWL_DEVICE_ID", "car/#"}}, "DUNECRAWL_DEVICE_ID"},
        BadSetting{"UnreadablePasswordFile",
                   {{"DUNECRAWL_BROKER_PASSWORD", std::nullopt}, {"DUNECRAWL_BROKER_PASSWORD_FILE", "@missing"}},
                   "DUNECRAWL_BROKER_PASSWORD_FILE"},
        BadSetting{"BothPasswordForms",
                   {{"DUNECRAWL_BROKER_PASSWORD_FILE", "@broker-password"}},
                   "DUNECRAWL_BROKER_PASSWORD"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace e2e

namespace e2e {
using namespace testkit;
namespace {

// The car's presence on "<device ID>/link": online on each connection,
// offline from the daemon itself at a clean shutdown, and from the broker
// (the will) when the daemon goes without a word.
class LinkPresence : public DaemonTest {
 protected:
  MqttClient& presence() {
    if (!presence_) presence_ = std::make_unique<MqttClient>(broker.port(), broker_user, broker_password, topic);
    return *presence_;
  }
  std::optional<std::size_t> wait_presence(std::string_view text, std::size_t from = 0) {
    return presence().wait_message([&](const Message& message) { return message.payload == text; }, 20s, from);
  }

  const std::string topic = std::string(device_id) + "/link";
  const std::string offline = std::string(R"({"ID":")") + device_id + R"(","online":false})";

 private:
  std::unique_ptr<MqttClient> presence_;
};

// The start-up window's milliseconds left, from an online document.
std::optional<long> starting_ms(const std::string& online) {
  const std::string head = std::string(R"({"ID":")") + device_id + R"(","online":true,"starting_ms":)";
  if (!online.starts_with(head) || !online.ends_with("}")) return std::nullopt;
  return std::stol(online.substr(head.size(), online.size() - head.size() - 1));
}

TEST_F(LinkPresence, OnlineWithTheStartWindowLeftOnEachConnectionAndRetained) {
  presence();
  start_daemon();
  const auto first =
      presence().wait_message([](const Message& m) { return m.payload.find("true") != std::string::npos; }, 20s);
  ASSERT_TRUE(first);
  const Message online = presence().messages()[*first];
  const std::optional<long> left = starting_ms(online.payload);
  ASSERT_TRUE(left) << online.payload;
  // Commands are taken 5 s after the start second at the latest.
  const double since_start = seconds_between(daemon->started(), online.time);
  EXPECT_GT(*left, 0);
  EXPECT_LE(*left, 5000);
  EXPECT_NEAR(since_start + *left / 1000.0, 5.0, 1.1) << "the window does not end where the intake's does";

  // After the window, a reconnection says 0; a console that subscribes
  // later gets the retained document.
  wait_until_commands_are_taken();
  const std::size_t from = presence().messages().size();
  broker.stop();
  broker.start();
  const std::string after_window = std::string(R"({"ID":")") + device_id + R"(","online":true,"starting_ms":0})";
  // The broker keeps no retained messages across its restart: the one that
  // comes is the new connection's own.
  ASSERT_TRUE(wait_presence(after_window, from));
  MqttClient late(broker.port(), broker_user, broker_password, topic);
  const auto retained = late.wait_message([&](const Message& m) { return m.payload == after_window; }, 10s);
  ASSERT_TRUE(retained);
  EXPECT_TRUE(late.messages()[*retained].retained);
}

struct Ending {
  const char* name;
  int signal;
  bool commands_in_flight = false;  // the signal comes while commands are on their way
};

class LinkPresenceAtTheEnd : public LinkPresence, public ::testing::WithParamInterface<Ending> {
 protected:
  static constexpr int burst = 50;
};

TEST_P(LinkPresenceAtTheEnd, LeavesTheOfflineDocumentRetained) {
  start_daemon();
  ASSERT_TRUE(daemon->out().wait_for("Connected to broker", 20s));
  const std::optional<std::string> daemon_client = broker.client_with_keep_alive(60, 10s);
  ASSERT_TRUE(daemon_client);
  ASSERT_TRUE(
      presence().wait_message([](const Message& m) { return m.payload.find("true") != std::string::npos; }, 20s));
  // A burst of commands on its way when the signal comes: the network loop
  // is still taking it while the stop holds the command lock to the end,
  // and some of it comes in after the farewell has begun. Small enough for
  // a daemon under a sanitizer on a loaded machine to read before its
  // farewell is over: unread bytes at the end make a reset, which the
  // broker acts on before it reads the DISCONNECT.
  MqttClient operator_client(broker.port(), broker_user, broker_password, device_id);
  if (GetParam().commands_in_flight) {
    wait_until_commands_are_taken();
    for (int i = 0; i < burst; ++i) operator_client.publish_now(pwm_command(1, 1 + i % 2, 50 + i % 40));
  }
  kill(daemon->pid(), GetParam().signal);
  ASSERT_TRUE(daemon->wait_exit(10s));
  ASSERT_TRUE(wait_presence(offline));
  MqttClient late(broker.port(), broker_user, broker_password, topic);
  const auto retained = late.wait_message([&](const Message& m) { return m.payload == offline; }, 10s);
  ASSERT_TRUE(retained) << "the offline document is not the retained one";
  // The clean shutdown says it itself and disconnects, so the broker drops
  // the will; a killed daemon leaves it to the will.
  const std::string ended =
      "Client " + *daemon_client + (GetParam().signal == SIGKILL ? " closed its connection" : " disconnected");
  EXPECT_TRUE(broker.wait_for_log(ended, 1, 5s)) << broker.log_tail();
  stop_daemon();
}

INSTANTIATE_TEST_SUITE_P(Daemon, LinkPresenceAtTheEnd,
                         ::testing::Values(Ending{"Sigterm", SIGTERM}, Ending{"Sighup", SIGHUP},
                                           Ending{"Sigkill", SIGKILL},
                                           Ending{"SigtermWithCommandsInFlight", SIGTERM, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace e2e
