// Settings from the environment: defaults, overrides and every refusal.
#include "settings.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using Environment = std::map<std::string, std::string>;

// The fields of Settings, for comparing two of them.
auto fields(const Settings& s) {
  const BrokerSettings& b = s.broker;
  const CameraSettings& c = s.camera;
  return std::tie(b.nodes, b.port, b.user, b.password, b.cafile, b.certfile, b.keyfile, b.keep_alive_seconds,
                  b.connect_timeout_seconds, b.backoff.base, b.backoff.cap, b.max_packet_size, b.device_id,
                  s.control_port, s.gps_port, c.viewer_host, c.viewer_device_id, c.display, c.browser, c.refresh_script,
                  s.service_watchdog_usec, c.refresh_timeout, s.runtime_directory, s.trace_level);
}

Settings with_host(const char* host, int port = 1883) {
  Settings s;
  s.broker.nodes = {{host, port}};
  s.broker.port = port;
  return s;
}

struct SettingsCase {
  const char* name;
  Environment env;
  std::string error_variable;  // empty when the settings are taken
  Settings expected;
};

class SettingsLoadTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) / ("dunecrawl-settings-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file_with(const char* name, const char* content) const {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path) << content;
    return path.string();
  }
  std::string missing_file() const { return (dir_ / "no-such-file").string(); }
  std::string directory() const { return dir_.string(); }

 private:
  std::filesystem::path dir_;
};

// The defaults as the daemon documents them, spelt out here rather than
// taken from the code's constants, so that a changed default fails.
TEST(SettingsDefaults, AreTheDocumentedValues) {
  Settings s;
  std::string error;
  ASSERT_TRUE(settings_load(
      s,
      [](const char* name) -> const char* {
        return std::string_view(name) == "DUNECRAWL_BROKER_HOST" ? "10.0.0.2" : nullptr;
      },
      error))
      << error;
  EXPECT_EQ(s.broker.port, 1883);
  EXPECT_EQ(s.broker.nodes, (std::vector<BrokerNode>{{"10.0.0.2", 1883}}));
  EXPECT_EQ(s.broker.backoff.base.count(), 500);
  EXPECT_EQ(s.broker.backoff.cap.count(), 10000);
  EXPECT_FALSE(s.broker.user);
  EXPECT_FALSE(s.broker.password);
  EXPECT_EQ(s.broker.cafile, "");
  EXPECT_EQ(s.broker.device_id, "dunecrawl0005");
  EXPECT_EQ(s.control_port, "/dev/ttyS3");
  EXPECT_EQ(s.gps_port, "/dev/ttyS0");
  EXPECT_EQ(s.camera.viewer_host, "");
  EXPECT_EQ(s.camera.viewer_device_id, "dunecrawl0004");
  EXPECT_EQ(s.camera.display, ":0");
  // Neither can work under the service: off until the deployer names them.
  EXPECT_EQ(s.camera.browser, "");
  EXPECT_EQ(s.camera.refresh_script, "");
  EXPECT_EQ(s.broker.keep_alive_seconds, 60);
  EXPECT_EQ(s.broker.connect_timeout_seconds, 10);
  EXPECT_EQ(s.broker.max_packet_size, 65536);
  EXPECT_EQ(s.service_watchdog_usec, 0);
  EXPECT_EQ(s.camera.refresh_timeout.count(), 30);
  EXPECT_EQ(s.runtime_directory, "");
  EXPECT_EQ(s.trace_level, TraceLevel::all);
}

constexpr const char* password = "Pa55w0rd-secret";
constexpr const char* file_password = "F1le-secret";

TEST_F(SettingsLoadTest, TakesTheEnvironmentOrNamesTheBadVariable) {
  const std::string password_file = file_with("password", (std::string(file_password) + "\nsecond line\n").c_str());
  const std::string crlf_password_file = file_with("password-crlf", (std::string(file_password) + "\r\n").c_str());

  Settings all = with_host("broker.example.net", 8883);
  all.broker.user = "car05";
  all.broker.password = password;
  all.broker.device_id = "fleet/dunecrawl0009";
  all.control_port = "/dev/ttyUSB0";
  all.gps_port = "/dev/ttyUSB1";
  all.camera.viewer_host = "cams.example.net:8443";
  all.camera.viewer_device_id = "dunecrawl0008";
  all.camera.display = ":1";
  all.camera.browser = "chromium --kiosk";
  all.camera.refresh_script = "/opt/car/recam.sh";
  all.broker.keep_alive_seconds = 25;
  all.broker.connect_timeout_seconds = 4;
  all.broker.backoff.base = std::chrono::milliseconds(250);
  all.broker.backoff.cap = std::chrono::milliseconds(30000);
  all.broker.max_packet_size = 4096;
  all.service_watchdog_usec = 5000000;
  all.camera.refresh_timeout = std::chrono::seconds(3600);
  all.runtime_directory = "/run/dunecrawl";

  Settings user_only = with_host("10.0.0.2");
  user_only.broker.user = "car05";
  Settings from_file = user_only;
  from_file.broker.password = file_password;
  const std::string ca_file = file_with("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  const std::string cert_file = file_with("client.pem", "-----BEGIN CERTIFICATE-----\n");
  const std::string key_file = file_with("client.key", "-----BEGIN PRIVATE KEY-----\n");
  Settings tls = with_host("10.0.0.2");
  tls.broker.cafile = ca_file;
  Settings tls_client = tls;
  tls_client.broker.certfile = cert_file;
  tls_client.broker.keyfile = key_file;
  const Settings port_1 = with_host("10.0.0.2", 1);
  const Settings port_65535 = with_host("10.0.0.2", 65535);
  Settings node_port_65535 = with_host("a.example.net");
  node_port_65535.broker.nodes = {{"a.example.net", 65535}};
  // A three-node cluster: a name, an IPv4 address with its own port, and
  // an IPv6 address in brackets with one; the others take the shared port.
  Settings cluster = with_host("broker-a.example.net", 8883);
  cluster.broker.nodes = {
      {"broker-a.example.net", 8883}, {"192.0.2.7", 1884}, {"2001:db8::7", 1885}, {"::1", 8883}, {"2001:db8::8", 8883}};
  Settings equal_backoff = with_host("10.0.0.2");
  equal_backoff.broker.backoff.base = std::chrono::milliseconds(2000);
  equal_backoff.broker.backoff.cap = std::chrono::milliseconds(2000);
  Settings limits = with_host("10.0.0.2");
  limits.broker.keep_alive_seconds = 5;
  limits.broker.connect_timeout_seconds = 3600;
  limits.broker.max_packet_size = 268435460;
  limits.broker.backoff.base = std::chrono::milliseconds(10);
  limits.broker.backoff.cap = std::chrono::milliseconds(3600000);

  const std::string not_a_certificate = file_with("not-a-ca.pem", "# the broker's address is 192.0.2.7\n");
  const std::string long_password = file_with("long-password", std::string(65536, 'x').c_str());
  const std::string longest_password_file = file_with("longest-password", std::string(65535, 'x').c_str());
  Settings longest_password = user_only;
  longest_password.broker.password = std::string(65535, 'x');
  Settings quiet = with_host("10.0.0.2");
  quiet.trace_level = TraceLevel::commands;
  Settings silent = with_host("10.0.0.2");
  silent.trace_level = TraceLevel::errors;
  Settings day_watchdog = with_host("10.0.0.2");
  day_watchdog.service_watchdog_usec = 86400000000;

  const std::vector<SettingsCase> cases = {
      {"broker host alone: the defaults", {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}}, "", with_host("10.0.0.2")},
      {"every variable",
       {{"DUNECRAWL_BROKER_HOST", "broker.example.net"},
        {"DUNECRAWL_BROKER_PORT", "8883"},
        {"DUNECRAWL_BROKER_USER", "car05"},
        {"DUNECRAWL_BROKER_PASSWORD", password},
        {"DUNECRAWL_DEVICE_ID", "fleet/dunecrawl0009"},
        {"DUNECRAWL_CONTROL_PORT", "/dev/ttyUSB0"},
        {"DUNECRAWL_GPS_PORT", "/dev/ttyUSB1"},
        {"DUNECRAWL_VIEWER_HOST", "cams.example.net:8443"},
        {"DUNECRAWL_VIEWER_DEVICE_ID", "dunecrawl0008"},
        {"DUNECRAWL_DISPLAY", ":1"},
        {"DUNECRAWL_BROWSER", "chromium --kiosk"},
        {"DUNECRAWL_REFRESH_SCRIPT", "/opt/car/recam.sh"},
        {"DUNECRAWL_BROKER_KEEP_ALIVE", "25"},
        {"DUNECRAWL_BROKER_CONNECT_TIMEOUT", "4"},
        {"DUNECRAWL_BROKER_BACKOFF_BASE", "250"},
        {"DUNECRAWL_BROKER_BACKOFF_CAP", "30000"},
        {"DUNECRAWL_MAX_PACKET_SIZE", "4096"},
        {"WATCHDOG_USEC", "5000000"},
        {"WATCHDOG_PID", std::to_string(getpid())},
        {"DUNECRAWL_REFRESH_TIMEOUT", "3600"},
        // The service manager joins several runtime directories with ":".
        {"RUNTIME_DIRECTORY", "/run/dunecrawl:/run/other"}},
       "",
       all},
      {"the service manager's watchdog of another process is not ours",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"WATCHDOG_USEC", "5000000"}, {"WATCHDOG_PID", "1"}},
       "",
       with_host("10.0.0.2")},
      {"the smallest and largest numbers",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_KEEP_ALIVE", "5"},
        {"DUNECRAWL_BROKER_CONNECT_TIMEOUT", "3600"},
        {"DUNECRAWL_MAX_PACKET_SIZE", "268435460"},
        {"DUNECRAWL_BROKER_BACKOFF_BASE", "10"},
        {"DUNECRAWL_BROKER_BACKOFF_CAP", "3600000"}},
       "",
       limits},
      {"a list of nodes, IPv6 bare or in brackets",
       {{"DUNECRAWL_BROKER_HOST", "broker-a.example.net,192.0.2.7:1884,[2001:db8::7]:1885,::1,[2001:db8::8]"},
        {"DUNECRAWL_BROKER_PORT", "8883"}},
       "",
       cluster},
      {"a back-off cap equal to its base",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_BACKOFF_BASE", "2000"},
        {"DUNECRAWL_BROKER_BACKOFF_CAP", "2000"}},
       "",
       equal_backoff},
      {"user without password",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_USER", "car05"}},
       "",
       user_only},
      {"password file: its first line",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_USER", "car05"},
        {"DUNECRAWL_BROKER_PASSWORD_FILE", password_file}},
       "",
       from_file},
      {"password file with CR LF",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_USER", "car05"},
        {"DUNECRAWL_BROKER_PASSWORD_FILE", crlf_password_file}},
       "",
       from_file},
      {"port 1", {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_PORT", "1"}}, "", port_1},
      {"port 65535", {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_PORT", "65535"}}, "", port_65535},
      {"CA bundle alone", {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_CAFILE", ca_file}}, "", tls},
      {"CA bundle with client certificate and key",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_CAFILE", ca_file},
        {"DUNECRAWL_BROKER_CERTFILE", cert_file},
        {"DUNECRAWL_BROKER_KEYFILE", key_file}},
       "",
       tls_client},

      {"refresh timeout 0",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_REFRESH_TIMEOUT", "0"}},
       "DUNECRAWL_REFRESH_TIMEOUT",
       {}},
      {"refresh timeout over an hour",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_REFRESH_TIMEOUT", "3601"}},
       "DUNECRAWL_REFRESH_TIMEOUT",
       {}},
      {"refresh timeout with a unit",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_REFRESH_TIMEOUT", "30s"}},
       "DUNECRAWL_REFRESH_TIMEOUT",
       {}},
      {"missing broker host", {{"DUNECRAWL_BROKER_USER", "car05"}}, "DUNECRAWL_BROKER_HOST", {}},
      {"empty broker host", {{"DUNECRAWL_BROKER_HOST", ""}}, "DUNECRAWL_BROKER_HOST", {}},
      {"empty entry in the node list",
       {{"DUNECRAWL_BROKER_HOST", "a.example.net,,b.example.net"}},
       "DUNECRAWL_BROKER_HOST",
       {}},
      {"trailing comma in the node list", {{"DUNECRAWL_BROKER_HOST", "a.example.net,"}}, "DUNECRAWL_BROKER_HOST", {}},
      {"node without a host", {{"DUNECRAWL_BROKER_HOST", ":1883"}}, "DUNECRAWL_BROKER_HOST", {}},
      {"node with port 0", {{"DUNECRAWL_BROKER_HOST", "a.example.net:0"}}, "DUNECRAWL_BROKER_HOST", {}},
      {"node with port 65535", {{"DUNECRAWL_BROKER_HOST", "a.example.net:65535"}}, "", node_port_65535},
      {"session socket given as an abstract name",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_SESSION_SOCKET", "dunecrawl-session"}},
       "DUNECRAWL_SESSION_SOCKET",
       {}},
      {"node with port 65536", {{"DUNECRAWL_BROKER_HOST", "a.example.net:65536"}}, "DUNECRAWL_BROKER_HOST", {}},
      {"node with a port that is not a number",
       {{"DUNECRAWL_BROKER_HOST", "a.example.net:mqtt"}},
       "DUNECRAWL_BROKER_HOST",
       {}},
      {"node with an empty port", {{"DUNECRAWL_BROKER_HOST", "a.example.net:"}}, "DUNECRAWL_BROKER_HOST", {}},
      {"IPv6 node without its closing bracket",
       {{"DUNECRAWL_BROKER_HOST", "[2001:db8::7:1883"}},
       "DUNECRAWL_BROKER_HOST",
       {}},
      {"IPv6 node with text after the bracket",
       {{"DUNECRAWL_BROKER_HOST", "[2001:db8::7]x"}},
       "DUNECRAWL_BROKER_HOST",
       {}},
      {"IPv6 node with empty brackets", {{"DUNECRAWL_BROKER_HOST", "[]:1883"}}, "DUNECRAWL_BROKER_HOST", {}},
      {"back-off base under 10 ms",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_BACKOFF_BASE", "9"}},
       "DUNECRAWL_BROKER_BACKOFF_BASE",
       {}},
      {"back-off base in seconds",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_BACKOFF_BASE", "0.5s"}},
       "DUNECRAWL_BROKER_BACKOFF_BASE",
       {}},
      {"back-off cap over an hour",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_BACKOFF_CAP", "3600001"}},
       "DUNECRAWL_BROKER_BACKOFF_CAP",
       {}},
      {"back-off cap under its base",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_BACKOFF_BASE", "2000"},
        {"DUNECRAWL_BROKER_BACKOFF_CAP", "1000"}},
       "DUNECRAWL_BROKER_BACKOFF_CAP",
       {}},
      {"port 0", {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_PORT", "0"}}, "DUNECRAWL_BROKER_PORT", {}},
      {"port 65536",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_PORT", "65536"}},
       "DUNECRAWL_BROKER_PORT",
       {}},
      {"port abc",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_PORT", "abc"}},
       "DUNECRAWL_BROKER_PORT",
       {}},
      {"port with trailing text",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_PORT", "1883x"}},
       "DUNECRAWL_BROKER_PORT",
       {}},
      {"empty port",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_PORT", ""}},
       "DUNECRAWL_BROKER_PORT",
       {}},
      {"keep-alive under 5 s",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_KEEP_ALIVE", "4"}},
       "DUNECRAWL_BROKER_KEEP_ALIVE",
       {}},
      {"keep-alive over 65535 s",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_KEEP_ALIVE", "65536"}},
       "DUNECRAWL_BROKER_KEEP_ALIVE",
       {}},
      {"connect timeout 0",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_CONNECT_TIMEOUT", "0"}},
       "DUNECRAWL_BROKER_CONNECT_TIMEOUT",
       {}},
      {"connect timeout in minutes",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_CONNECT_TIMEOUT", "1m"}},
       "DUNECRAWL_BROKER_CONNECT_TIMEOUT",
       {}},
      {"largest packet under 1 KiB",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_MAX_PACKET_SIZE", "1023"}},
       "DUNECRAWL_MAX_PACKET_SIZE",
       {}},
      {"largest packet beyond MQTT's",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_MAX_PACKET_SIZE", "268435461"}},
       "DUNECRAWL_MAX_PACKET_SIZE",
       {}},
      {"largest packet beyond int",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_MAX_PACKET_SIZE", "99999999999"}},
       "DUNECRAWL_MAX_PACKET_SIZE",
       {}},
      {"largest packet with a unit",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_MAX_PACKET_SIZE", "64k"}},
       "DUNECRAWL_MAX_PACKET_SIZE",
       {}},
      {"negative largest packet",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_MAX_PACKET_SIZE", "-65536"}},
       "DUNECRAWL_MAX_PACKET_SIZE",
       {}},
      {"service manager's watchdog period 0",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"WATCHDOG_USEC", "0"}},
       "WATCHDOG_USEC",
       {}},
      {"service manager's watchdog period not a number",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"WATCHDOG_USEC", "5s"}},
       "WATCHDOG_USEC",
       {}},
      {"empty device ID",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_DEVICE_ID", ""}},
       "DUNECRAWL_DEVICE_ID",
       {}},
      {"device ID with +",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_DEVICE_ID", "dunecrawl+5"}},
       "DUNECRAWL_DEVICE_ID",
       {}},
      {"device ID with #",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_DEVICE_ID", "cars/#"}},
       "DUNECRAWL_DEVICE_ID",
       {}},
      {"missing password file",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_USER", "car05"},
        {"DUNECRAWL_BROKER_PASSWORD_FILE", missing_file()}},
       "DUNECRAWL_BROKER_PASSWORD_FILE",
       {}},
      {"password file that is a directory",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_USER", "car05"},
        {"DUNECRAWL_BROKER_PASSWORD_FILE", directory()}},
       "DUNECRAWL_BROKER_PASSWORD_FILE",
       {}},
      {"both password forms",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_USER", "car05"},
        {"DUNECRAWL_BROKER_PASSWORD", password},
        {"DUNECRAWL_BROKER_PASSWORD_FILE", password_file}},
       "DUNECRAWL_BROKER_PASSWORD_FILE",
       {}},
      {"password without user",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_PASSWORD", password}},
       "DUNECRAWL_BROKER_USER",
       {}},
      {"password file without user",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_PASSWORD_FILE", password_file}},
       "DUNECRAWL_BROKER_USER",
       {}},
      {"missing CA bundle",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_CAFILE", missing_file()}},
       "DUNECRAWL_BROKER_CAFILE",
       {}},
      {"CA bundle that is a directory",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_CAFILE", directory()}},
       "DUNECRAWL_BROKER_CAFILE",
       {}},
      {"missing client key file",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_CAFILE", ca_file},
        {"DUNECRAWL_BROKER_CERTFILE", cert_file},
        {"DUNECRAWL_BROKER_KEYFILE", missing_file()}},
       "DUNECRAWL_BROKER_KEYFILE",
       {}},
      {"client certificate without key",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_CAFILE", ca_file},
        {"DUNECRAWL_BROKER_CERTFILE", cert_file}},
       "DUNECRAWL_BROKER_KEYFILE",
       {}},
      {"client key without certificate",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_CAFILE", ca_file},
        {"DUNECRAWL_BROKER_KEYFILE", key_file}},
       "DUNECRAWL_BROKER_CERTFILE",
       {}},
      // Settings that read well but could never work.
      {"a host with a blank", {{"DUNECRAWL_BROKER_HOST", "a b"}}, "DUNECRAWL_BROKER_HOST", {}},
      {"a host that is a blank", {{"DUNECRAWL_BROKER_HOST", " "}}, "DUNECRAWL_BROKER_HOST", {}},
      {"a host with a trailing comment",
       {{"DUNECRAWL_BROKER_HOST", "127.0.0.1 # lab broker"}},
       "DUNECRAWL_BROKER_HOST",
       {}},
      {"a host with a trailing blank", {{"DUNECRAWL_BROKER_HOST", "127.0.0.1 "}}, "DUNECRAWL_BROKER_HOST", {}},
      {"a CA file that holds no certificate",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_CAFILE", not_a_certificate}},
       "DUNECRAWL_BROKER_CAFILE",
       {}},
      {"a device ID on the broker's own topics",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_DEVICE_ID", "$SYS/car"}},
       "DUNECRAWL_DEVICE_ID",
       {}},
      {"an empty user name",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROKER_USER", ""}},
       "DUNECRAWL_BROKER_USER",
       {}},
      {"an empty browser command",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROWSER", ""}},
       "DUNECRAWL_BROWSER",
       {}},
      {"a browser command of blanks",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_BROWSER", " \t"}},
       "DUNECRAWL_BROWSER",
       {}},
      {"an empty refresh script",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_REFRESH_SCRIPT", ""}},
       "DUNECRAWL_REFRESH_SCRIPT",
       {}},
      // Bounds: a password file without a line feed (/dev/zero) is read no
      // further than MQTT's longest password, and the service manager's
      // watchdog period no further than a day.
      {"the longest password line",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_USER", "car05"},
        {"DUNECRAWL_BROKER_PASSWORD_FILE", longest_password_file}},
       "",
       longest_password},
      {"a password line one byte too long",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_USER", "car05"},
        {"DUNECRAWL_BROKER_PASSWORD_FILE", long_password}},
       "DUNECRAWL_BROKER_PASSWORD_FILE",
       {}},
      {"a password file without end",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_USER", "car05"},
        {"DUNECRAWL_BROKER_PASSWORD_FILE", "/dev/zero"}},
       "DUNECRAWL_BROKER_PASSWORD_FILE",
       {}},
      {"a watchdog period of a day",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"WATCHDOG_USEC", "86400000000"}},
       "",
       day_watchdog},
      {"a watchdog period beyond a day",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"WATCHDOG_USEC", "86400000001"}},
       "WATCHDOG_USEC",
       {}},
      {"the largest watchdog period the type holds",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"WATCHDOG_USEC", "9223372036854775807"}},
       "WATCHDOG_USEC",
       {}},
      {"trace of commands only", {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_TRACE", "commands"}}, "", quiet},
      {"no trace", {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_TRACE", "errors"}}, "", silent},
      {"an unknown trace level",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"}, {"DUNECRAWL_TRACE", "quiet"}},
       "DUNECRAWL_TRACE",
       {}},
      {"client certificate without CA bundle",
       {{"DUNECRAWL_BROKER_HOST", "10.0.0.2"},
        {"DUNECRAWL_BROKER_CERTFILE", cert_file},
        {"DUNECRAWL_BROKER_KEYFILE", key_file}},
       "DUNECRAWL_BROKER_CAFILE",
       {}},
  };

  for (const SettingsCase& c : cases) {
    const EnvLookup lookup = [&c](const char* name) -> const char* {
      const auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    };
    Settings out = with_host("untouched");
    std::string error;
    const bool taken = settings_load(out, lookup, error);
    if (c.error_variable.empty()) {
      EXPECT_TRUE(taken) << c.name << ": " << error;
      EXPECT_EQ(fields(out), fields(c.expected)) << c.name;
      continue;
    }
    EXPECT_FALSE(taken) << c.name;
    EXPECT_TRUE(error.starts_with(c.error_variable + ": ")) << c.name << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.name << ": one line";
    EXPECT_EQ(error.find(password), std::string::npos) << c.name;
    EXPECT_EQ(error.find(file_password), std::string::npos) << c.name;
    EXPECT_EQ(out.broker.nodes, with_host("untouched").broker.nodes) << c.name << ": refused settings are not taken";
  }
}

}  // namespace
