// What the fault, load, leak, TLS and secrets tests need beyond the rig's
// fixture: a broker that logs subscriptions and keeps every QoS 0 message,
// optionally with TLS listeners; certificates made with openssl; and a
// loop in a thread of its own.
//
// Threads: everything here is created and used by the test's thread, except
// the body of a Background. Setup failures throw std::runtime_error, which
// fails the test, as in the fixture.
#pragma once

#include "testkit/gtest/daemon_test.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace faults {

using namespace testkit;

// True when the daemon was built with a sanitizer ("address" or "thread").
bool daemon_is_sanitized();

// The fixture with a broker that logs every subscription and never drops a
// QoS 0 message queued for a slow subscriber, so that the tests see every
// command that it took.
class FaultTest : public DaemonTest {
 protected:
  FaultTest();
  // TLS listeners as well; call before SetUp.
  void use_tls(std::filesystem::path cafile, std::vector<TlsListener> listeners);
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

// A drive that a signal ends: a command for each step, and the second byte
// of the stop frames in its layout.
struct Drive {
  const char* name;
  int signal;
  std::string (*command)(int step);
  const char* stop_byte;
};
std::string pwm_drive(int step);         // type 1
std::string pwm_type_2_drive(int step);  // type 2
std::string pin_drive(int step);

// Checks that the frames end with the stop burst whose second byte is
// `stop_byte`, and that none of its frames comes before it.
void expect_stop_burst_last(const std::vector<std::string>& frames, std::string_view stop_byte);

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

}  // namespace faults
