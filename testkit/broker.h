// A private mosquitto broker for a rig: one configuration type for every
// use (accounts or anonymous clients, TLS listeners, a WebSockets listener
// that also serves static files, extra lines), started on free loopback
// ports and restarted on the same ones, with its log in the rig's folder.
//
// Thread safety: a Broker belongs to the thread that made it.
#pragma once

#include "testkit/clock.h"
#include "testkit/process.h"

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

struct Account {
  std::string user;
  std::string password;
};

// A TLS listener; port 0 takes a free one at the first start.
struct TlsListener {
  int port = 0;
  std::filesystem::path certfile;  // the broker's certificate
  std::filesystem::path keyfile;
  bool require_certificate = false;  // the client must show one from the CA
};

struct BrokerConfig {
  // Empty: anonymous clients are allowed.
  std::vector<Account> accounts{};
  std::filesystem::path cafile{};  // for the TLS listeners
  std::vector<TlsListener> tls{};
  // MQTT over WebSockets, with this folder's files served on the same port.
  std::optional<std::filesystem::path> websockets_http_dir{};
  // Log every subscription too (the default logs errors, warnings, notices
  // and connections).
  bool log_subscriptions = false;
  // Lines appended to the configuration as they are.
  std::vector<std::string> extra{};
};

class Broker {
 public:
  // Chooses the plain port and writes the password file; start() starts
  // it, choosing the other ports at its first start.
  Broker(const std::filesystem::path& dir, BrokerConfig config);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // May be changed until the first start.
  BrokerConfig& config() { return config_; }

  // Starts the broker and waits until every listener accepts connections.
  // The first start may move to other ports if the chosen ones were taken
  // meanwhile; later starts keep them.
  void start();
  // Ends the broker with `signal` and reaps it.
  void stop(int signal = SIGTERM);
  bool running() { return process_.running(); }
  pid_t pid() const { return process_.pid(); }

  // Adds the account or changes its password in the password file; a
  // running broker reads it again only when restarted.
  void set_password(const std::string& user, const std::string& password);

  int port() const { return port_; }
  // 0 without a WebSockets listener, or before the first start.
  int websockets_port() const { return websockets_port_; }
  const std::vector<TlsListener>& tls() const { return config_.tls; }

  std::string log() const;
  // The last `bytes` of the log, for a failure report.
  std::string log_tail(std::size_t bytes = 8000) const;
  // Waits until `count` lines of the log contain `needle`.
  bool wait_for_log(std::string_view needle, std::size_t count, Clock::duration timeout) const;
  // The client identifier of the first client with keep-alive `keep_alive`
  // (seconds) to connect.
  std::optional<std::string> client_with_keep_alive(int keep_alive, Clock::duration timeout) const;

 private:
  void choose_missing_ports();
  std::string configuration() const;
  std::vector<int> ports() const;
  bool start_once();

  std::filesystem::path dir_;
  std::filesystem::path config_file_;
  std::filesystem::path password_file_;
  std::filesystem::path log_;
  BrokerConfig config_;
  int port_ = 0;
  int websockets_port_ = 0;
  bool started_once_ = false;
  Process process_;
};

}  // namespace testkit
