// What the fault, load, leak, TLS and secrets tests need beyond the
// end-to-end fixture: a broker of their own (which can be killed, keeps no
// QoS 0 limit, logs subscriptions and may add TLS listeners), certificates
// made with openssl, pseudo-terminals whose peer can hang up, the daemon
// under valgrind, and what /proc tells about a process.
//
// Threads: everything here is created and used by the test's thread, except
// the output readers of ProgramRun, which only append to its logs (see
// e2e::LineLog). Setup failures throw std::runtime_error, which fails the
// test, as in the fixture.
#pragma once

#include "../e2e/fixture.h"

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace faults {

using namespace e2e;

// True when the daemon was built with a sanitizer ("address" or "thread").
bool daemon_is_sanitized();

// The first line of /proc/<pid>/stat split into its fields, the command
// name taken out; field 1 of proc(5) ("state") is at index 0.
std::vector<std::string> stat_fields(pid_t pid);
// User plus system CPU time of the process, all its threads, in seconds.
double cpu_seconds(pid_t pid);
// The process's descriptors: number and what it refers to ("socket:[123]",
// "/dev/pts/4", ...).
std::map<int, std::string> open_descriptors(pid_t pid);
// Running processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);
// /proc/<pid>/<name> as text, the zero bytes between words turned into
// spaces (for cmdline and environ).
std::string proc_text(pid_t pid, std::string_view name);

// A TLS listener of the broker.
struct TlsListener {
  int port = 0;
  std::filesystem::path certfile;  // the broker's certificate
  std::filesystem::path keyfile;
  bool require_certificate = false;  // the client must show one from the CA
};

// A mosquitto broker with the fixture's password file, listening without
// TLS on `port` and with TLS on each of `tls`, all on 127.0.0.1. It logs
// every subscription and never drops a QoS 0 message queued for a slow
// subscriber, so that the tests see every command that it took.
class Mosquitto {
 public:
  Mosquitto(const TempDir& dir, int port, const std::filesystem::path& cafile = {},
            const std::vector<TlsListener>& tls = {});
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Starts the broker and waits until every listener accepts connections.
  void start();
  // Ends the broker with `signal` and reaps it.
  void stop(int signal = SIGTERM);
  int port() const { return port_; }
  std::string log() const;
  // Waits until `count` lines of the log contain `needle`.
  bool wait_for_log(std::string_view needle, std::size_t count, Clock::duration timeout) const;
  // The client identifier of the first client with keep-alive `keep_alive`
  // to connect; the daemon's is 60 s, the test client's 30 s.
  std::optional<std::string> client_with_keep_alive(int keep_alive, Clock::duration timeout) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path config_;
  std::filesystem::path log_;
  int port_;
  std::vector<int> tls_ports_;
  pid_t pid_ = -1;
};

// The fixture with a Mosquitto in place of the fixture's broker, on the same
// port, so that everything of E2eTest (the test's client, the daemon's
// environment) reaches it.
class FaultTest : public E2eTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A Mosquitto with TLS listeners as well; call before SetUp.
  void use_tls(std::filesystem::path cafile, std::vector<TlsListener> listeners);

  std::unique_ptr<Mosquitto> mosquitto;

 private:
  std::filesystem::path cafile_;
  std::vector<TlsListener> tls_;
};

// Certificates made with openssl in a folder: a CA with a certificate for
// "localhost" (with that name as subject alternative name) and a client
// certificate, both signed by it; a certificate for another host name from
// the same CA; and a second CA, trusted by nobody, with a client
// certificate of its own.
class TestPki {
 public:
  explicit TestPki(const std::filesystem::path& folder);

  std::filesystem::path ca() const { return dir_ / "ca.crt"; }
  std::filesystem::path server_cert() const { return dir_ / "localhost.crt"; }
  std::filesystem::path server_key() const { return dir_ / "localhost.key"; }
  std::filesystem::path other_host_cert() const { return dir_ / "elsewhere.crt"; }
  std::filesystem::path other_host_key() const { return dir_ / "elsewhere.key"; }
  std::filesystem::path client_cert() const { return dir_ / "client.crt"; }
  std::filesystem::path client_key() const { return dir_ / "client.key"; }
  std::filesystem::path untrusted_ca() const { return dir_ / "untrusted-ca.crt"; }
  std::filesystem::path untrusted_client_cert() const { return dir_ / "untrusted-client.crt"; }
  std::filesystem::path untrusted_client_key() const { return dir_ / "untrusted-client.key"; }

 private:
  void openssl(const std::vector<std::string>& arguments) const;
  void make_ca(const std::string& name, const std::string& cn) const;
  void make_signed(const std::string& name, const std::string& ca, const std::string& cn,
                   const std::string& extensions) const;

  std::filesystem::path dir_;
};

// A pseudo-terminal for the daemon whose peer may hang up: the test keeps
// only the master, and closing it hangs up every descriptor of the slave,
// the daemon's included, as an unplugged serial adapter does. `link` is a
// symbolic link to the slave, which a reopened terminal takes over.
class PeerPty {
 public:
  explicit PeerPty(std::filesystem::path link);
  ~PeerPty();
  PeerPty(const PeerPty&) = delete;
  PeerPty& operator=(const PeerPty&) = delete;

  const std::filesystem::path& link() const { return link_; }
  void write(std::string_view bytes);
  // Waits until `count` bytes came from the daemon in all; everything so far.
  std::string wait_for_bytes(std::size_t count, Clock::duration timeout);
  std::string received();
  // Closes the master: the slave is hung up.
  void hang_up();

 private:
  void drain();

  std::filesystem::path link_;
  int master_ = -1;
  int slave_ = -1;
  std::string received_;
};

// A program with the daemon's environment and its output captured the way
// the fixture's Daemon does it; for the daemon under valgrind.
class ProgramRun {
 public:
  ProgramRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& cwd);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return pid_; }
  const LineLog& out() const { return out_; }
  const LineLog& err() const { return err_; }
  bool running();
  // SIGTERM, SIGKILL after `grace`; the wait status.
  int stop(Clock::duration grace);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::atomic<bool> reaped_{false};
  LineLog out_;
  LineLog err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// A loop in a thread of its own, told to stop and joined at the latest when
// this goes out of scope, so that a failed assertion leaves no thread behind.
class Background {
 public:
  explicit Background(std::function<void(const std::atomic<bool>& stopping)> body);
  ~Background() { stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  void stop();

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Waits for the end of the start-up grace window of a daemon whose first
// output came at `first_output` (see E2eTest::wait_until_commands_are_taken).
void wait_for_grace_end(Clock::time_point first_output);

// Splits control-port bytes into 5-byte frames as hexadecimal text; a last
// incomplete frame is kept as it is.
std::vector<std::string> frames_of(std::string_view bytes);
// The code-3 frame of a payload, as hexadecimal text.
std::string pwm_frame(int type, int mode, int value);
// True when every frame is whole: 5 bytes from AA to FE.
bool whole_frames(std::string_view bytes);

}  // namespace faults
