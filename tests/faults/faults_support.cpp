/*
 * Backs the fault tests with a configured broker, throwaway certificates, sample drives, a
 * stop-burst check and a stoppable thread. The broker settings are written into the fixture's
 * configuration, by the constructor and then by use_tls. Certificates come from running the
 * openssl program once per step, each step reading files that earlier ones left in the same
 * folder. A tool that fails or hangs throws, while the burst check reports through test
 * assertions.
 */
#include "faults_support.h"

#include "testkit/error.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace faults {

namespace {

// Runs a tool to its end with its output in `log`; throws unless it exits 0.
void run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
              const std::filesystem::path& log) {
  // Appending keeps the output of earlier runs, so the text thrown on a failure holds the whole
  // sequence up to it.
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) fail_errno("open " + log.string());
  Process tool;
  try {
    tool.start({.argv = argv, .env = base_environment(), .cwd = cwd, .stdout_fd = out, .stderr_fd = out});
  } catch (...) {
    close(out);
    throw;
  }
  close(out);
  const std::optional<int> status = tool.wait_exit(60s);
  if (!status) fail(argv[0] + " did not finish");
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) fail(argv[0] + " failed:\n" + read_file(log));
}

}  // namespace

// The string_view makes this compare characters; two bare literals would compare addresses.
bool daemon_is_sanitized() { return std::string_view(DUNECRAWL_DAEMON_SANITIZER) != ""; }

FaultTest::FaultTest() {
  broker.config().log_subscriptions = true;
  // By default the broker drops QoS 0 messages for a subscriber that has
  // 1000 waiting; the load tests count every command.
  broker.config().extra.emplace_back("max_queued_messages 0");
}

// Replaces the whole listener list, so a second call drops the first call's listeners.
void FaultTest::use_tls(std::filesystem::path cafile, std::vector<TlsListener> listeners) {
  broker.config().cafile = std::move(cafile);
  broker.config().tls = std::move(listeners);
}

// --- certificates ----------------------------------------------------------

TestPki::TestPki(const std::filesystem::path& folder) : dir_(folder) {
  // The folder and both CAs must exist first, since signing reads the CA's .crt and .key from
  // there.
  std::filesystem::create_directories(dir_);
  make_ca("ca", "dunecrawl test CA");
  make_ca("untrusted-ca", "nobody's CA");
  make_signed("localhost", "ca", "localhost", "subjectAltName=DNS:localhost");
  make_signed("elsewhere", "ca", "broker.elsewhere.example", "subjectAltName=DNS:broker.elsewhere.example");
  make_signed("client", "ca", "dunecrawl0005", "extendedKeyUsage=clientAuth");
  // Same subject and usage as the client certificate above, so the two differ in their issuer.
  make_signed("untrusted-client", "untrusted-ca", "dunecrawl0005", "extendedKeyUsage=clientAuth");
}

void TestPki::openssl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{find_program("openssl")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  run_tool(argv, dir_, dir_ / "openssl.log");
}

void TestPki::make_ca(const std::string& name, const std::string& cn) const {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
           "/CN=" + cn, "-keyout", name + ".key", "-out", name + ".crt"});
}

void TestPki::make_signed(const std::string& name, const std::string& ca, const std::string& cn,
                          const std::string& extensions) const {
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + cn,
           "-keyout", name + ".key", "-out", name + ".csr"});
  // The extensions go in through a file at signing, as the request itself carries none of them.
  write_file(dir_ / (name + ".ext"), extensions + "\n");
  openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial", "-days",
           "2", "-extfile", name + ".ext", "-out", name + ".crt"});
}

std::string pwm_drive(int step) { return pwm_command(1, 2, 40 + step); }
std::string pwm_type_2_drive(int step) { return pwm_command(2, 1, 60 + step); }
std::string pin_drive(int step) { return pin_command(7, step % 2); }

// At least one frame must precede the burst: with a burst of 4, 4 frames fail and 5 pass. A failed
// ASSERT returns from this function only, and the caller runs on.
void expect_stop_burst_last(const std::vector<std::string>& frames, std::string_view stop_byte) {
  const std::vector<std::string> burst = stop_burst(stop_byte);
  ASSERT_GT(frames.size(), burst.size());
  const std::vector<std::string> last(frames.end() - static_cast<std::ptrdiff_t>(burst.size()), frames.end());
  EXPECT_THAT(last, ::testing::ElementsAreArray(burst)) << "the stop burst is not the last thing on the wire";
  // Before it, only the drive's own frames: one burst, at the end.
  for (std::size_t i = 0; i + burst.size() < frames.size(); ++i)
    EXPECT_EQ(std::count(burst.begin(), burst.end(), frames[i]), 0) << "frame " << i << ": " << frames[i];
}

// The thread starts during construction and reads stopping_ at once, so that member must stay
// declared before thread_. An exception leaving the body ends the process.
Background::Background(std::function<void(const std::atomic<bool>& stopping)> body)
    : thread_([this, body = std::move(body)] { body(stopping_); }) {}

// May be called again, as the destructor does after an explicit stop. The join lasts until the
// body next checks the flag and returns.
void Background::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace faults
