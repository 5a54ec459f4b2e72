// TLS to the broker: a mosquitto with TLS listeners and certificates made by
// openssl for the test. The daemon connects with the CA bundle, and with a
// client certificate where the broker asks for one; a certificate for
// another name, an untrusted CA, a missing or foreign client certificate and
// a broker without TLS are refused with an error line, before the
// credentials go out.
#include "faults_support.h"

#include <gmock/gmock.h>

#include <unistd.h>

#include <cstdlib>

namespace faults {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

enum class Listener { server, client_certificate, other_host, plain };

// A daemon's TLS settings: host name, listener, and the names of the test's
// certificate files (see TestPki); empty: not set.
struct TlsSetting {
  const char* name;
  const char* host;
  Listener listener;
  const char* ca;
  const char* cert = "";
  const char* key = "";
  const char* error = "";  // for a refused connection: what stderr says
};

class Tls : public FaultTest, public ::testing::WithParamInterface<TlsSetting> {
 protected:
  Tls() {
    use_tls(pki.ca(), {{server_port, pki.server_cert(), pki.server_key(), false},
                       {client_certificate_port, pki.server_cert(), pki.server_key(), true},
                       {other_host_port, pki.other_host_cert(), pki.other_host_key(), false}});
  }

  int port_of(Listener listener) const {
    switch (listener) {
      case Listener::server:
        return server_port;
      case Listener::client_certificate:
        return client_certificate_port;
      case Listener::other_host:
        return other_host_port;
      case Listener::plain:
        break;
    }
    return broker.port();
  }

  Daemon& start_tls_daemon(const TlsSetting& setting, std::optional<std::string> connect_timeout = std::nullopt) {
    const auto file = [&](const char* name, const char* suffix) -> std::optional<std::string> {
      if (*name == '\0') return std::nullopt;
      return (pki_dir / (std::string(name) + suffix)).string();
    };
    return start_daemon({{"DUNECRAWL_BROKER_HOST", setting.host},
                         {"DUNECRAWL_BROKER_CONNECT_TIMEOUT", connect_timeout},
                         {"DUNECRAWL_BROKER_PORT", std::to_string(port_of(setting.listener))},
                         {"DUNECRAWL_BROKER_CAFILE", file(setting.ca, ".crt")},
                         {"DUNECRAWL_BROKER_CERTFILE", file(setting.cert, ".crt")},
                         {"DUNECRAWL_BROKER_KEYFILE", file(setting.key, ".key")}});
  }

  std::filesystem::path pki_dir = dir / "pki";
  TestPki pki{pki_dir};
  int server_port = free_port();
  int client_certificate_port = free_port();
  int other_host_port = free_port();
};

class TlsAccepted : public Tls {};
class TlsRefused : public Tls {};

TEST_P(TlsAccepted, ConnectsAndTakesCommands) {
  start_tls_daemon(GetParam());
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  ASSERT_TRUE(wait_for_frames(1, 10s));
  EXPECT_EQ(control_frames()[0].hex, "AA 01 02 4B FE");
  // Where the name's first address is one the broker does not listen on
  // (::1 before 127.0.0.1), the attempt there fails first, and says so.
  for (const Line& line : daemon->err().lines())
    EXPECT_EQ(line.text, "Failed to connect to broker: the connection closed before the broker answered");
  // The daemon is the only client of the TLS listener.
  EXPECT_THAT(broker.log(), HasSubstr("on port " + std::to_string(port_of(GetParam().listener)) + "."));
}

INSTANTIATE_TEST_SUITE_P(Broker, TlsAccepted,
                         ::testing::Values(TlsSetting{"CaBundle", "localhost", Listener::server, "ca"},
                                           TlsSetting{"ClientCertificate", "localhost", Listener::client_certificate,
                                                      "ca", "client", "client"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A name whose first address the broker does not listen on: ::1 before
// 127.0.0.1, as a fresh Debian lists localhost, with a broker on IPv4 only.
// The daemon gets a hosts file of its own, in a mount namespace of its own,
// which only root may make.
class TlsDualStackName : public Tls {};

TEST_P(TlsDualStackName, ConnectsThroughTheFamilyThatAnswers) {
  if (getuid() != 0 || std::system("unshare -m true") != 0) GTEST_SKIP() << "no mount namespace for the daemon";
  write_file(dir / "hosts", "::1 localhost\n127.0.0.1 localhost\n");
  const std::filesystem::path own_hosts = dir / "own-hosts";
  write_script(own_hosts, "mount --bind '" + (dir / "hosts").string() + "' /etc/hosts && exec \"$@\"\n");
  // Read when the daemon is spawned: this test's process starts one only.
  setenv("DUNECRAWL_RIG_PREFIX", ("unshare -m " + own_hosts.string()).c_str(), 1);
  start_tls_daemon(GetParam());
  unsetenv("DUNECRAWL_RIG_PREFIX");
  const std::string node = "localhost:" + std::to_string(port_of(GetParam().listener));
  ASSERT_TRUE(daemon->out().wait_for("Moving to broker node " + node + " (IPv4)", 30s));
  wait_until_commands_are_taken();
  command_and_wait(pwm_command(1, 2, 100), "gvalTemp:75");
  ASSERT_TRUE(wait_for_frames(1, 10s));
  EXPECT_EQ(control_frames()[0].hex, "AA 01 02 4B FE");
  EXPECT_EQ(daemon->err().text(), "Failed to connect to broker: the connection closed before the broker answered\n");
}

INSTANTIATE_TEST_SUITE_P(Broker, TlsDualStackName,
                         ::testing::Values(TlsSetting{"CaBundle", "localhost", Listener::server, "ca"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(TlsRefused, WithAnErrorLineAndNoCommandTaken) {
  // Under TLS 1.3 the broker's alert for a missing or foreign client
  // certificate can be lost to the reset of the connection it closes, so one
  // attempt may see only the reset: short attempts give several.
  start_tls_daemon(GetParam(), "2");
  const std::optional<std::size_t> error = daemon->err().wait_for(GetParam().error, 60s);
  ASSERT_TRUE(error) << "no error line with \"" << GetParam().error << "\"";
  EXPECT_THAT(daemon->err().lines()[*error].text, ::testing::StartsWith("mosquitto: "));

  // Past the start-up grace window, commands would be taken if they came.
  mqtt();
  wait_for_grace_end(daemon->out());
  publish(pwm_command(1, 2, 100));
  std::this_thread::sleep_for(1500ms);
  publish(pwm_command(1, 2, 100));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(daemon->out().find("Connected to broker"));
  EXPECT_FALSE(daemon->out().find("message_type:"));
  EXPECT_THAT(control_frames(), IsEmpty());
  // The daemon's MQTT connection (keep-alive 60 s) never reached the broker:
  // its user name and password did not go out.
  EXPECT_THAT(broker.log(), Not(HasSubstr(", k60,")));
}

INSTANTIATE_TEST_SUITE_P(
    Broker, TlsRefused,
    ::testing::Values(TlsSetting{"AddressInsteadOfTheCertificatesName", "127.0.0.1", Listener::server, "ca", "", "",
                                 "host name verification failed"},
                      TlsSetting{"CertificateForAnotherHost", "localhost", Listener::other_host, "ca", "", "",
                                 "host name verification failed"},
                      TlsSetting{"UntrustedCa", "localhost", Listener::server, "untrusted-ca", "", "",
                                 "certificate verify failed"},
                      TlsSetting{"NoClientCertificate", "localhost", Listener::client_certificate, "ca", "", "",
                                 "certificate required"},
                      TlsSetting{"ClientCertificateOfAnotherCa", "localhost", Listener::client_certificate, "ca",
                                 "untrusted-client", "untrusted-client", "unknown ca"},
                      TlsSetting{"KeyOfAnotherCertificate", "localhost", Listener::client_certificate, "ca", "client",
                                 "untrusted-client", "Unable to load client key file"},
                      TlsSetting{"BrokerWithoutTls", "localhost", Listener::plain, "ca", "", "", "SSL routines"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace faults
