// The broker password, given in the environment or in a file, shows in none
// of the daemon's output, its argument list, its status documents or the
// environment and arguments of the programs it starts.
#include "faults_support.h"

#include <gmock/gmock.h>

namespace faults {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An account of the daemon's own, so that no other text of the test holds
// its password; the test's client keeps the fixture's account.
constexpr const char* user = "car05";
constexpr const char* secret = "s3cr3t-Kx81-broker";

struct PasswordSource {
  const char* name;
  bool from_file;
};

class Secrets : public FaultTest, public ::testing::WithParamInterface<PasswordSource> {};

TEST_P(Secrets, ThePasswordStaysInTheDaemon) {
  broker.set_password(user, secret);
  broker.stop();
  broker.start();
  // Both stubs record their environment and arguments, then end.
  for (const char* stub : {"browser", "recam"}) {
    const std::string path = (dir / stub).string();
    write_script(dir / stub, "env > '" + path + ".env'\nprintf '%s\\n' \"$0\" \"$@\" > '" + path + ".args'\n");
  }
  write_file(dir / "password", std::string(secret) + "\n");
  std::map<std::string, std::optional<std::string>> changes = {{"DUNECRAWL_BROKER_USER", user},
                                                               {"DUNECRAWL_BROWSER", (dir / "browser").string()},
                                                               {"DUNECRAWL_VIEWER_HOST", "cams.example.org"},
                                                               {"DUNECRAWL_REFRESH_SCRIPT", (dir / "recam").string()}};
  if (GetParam().from_file) {
    changes["DUNECRAWL_BROKER_PASSWORD"] = std::nullopt;
    changes["DUNECRAWL_BROKER_PASSWORD_FILE"] = (dir / "password").string();
  } else {
    changes["DUNECRAWL_BROKER_PASSWORD"] = secret;
  }
  start_daemon(changes);

  wait_until_commands_are_taken();
  command_and_wait(plain_command(2), "recam");
  ASSERT_TRUE(daemon->out().wait_for("close cam", 30s));
  for (const auto deadline = Clock::now() + 10s; !children_of(daemon->pid()).empty() && Clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);

  EXPECT_THAT(daemon->out().text(), Not(HasSubstr(secret)));
  EXPECT_THAT(daemon->err().text(), Not(HasSubstr(secret)));
  EXPECT_THAT(proc_text(daemon->pid(), "cmdline"), Not(HasSubstr(secret)));
  // The initial environment block, as /proc shows it, is wiped too.
  EXPECT_THAT(proc_text(daemon->pid(), "environ"), Not(HasSubstr(secret)));
  for (const Message& message : mqtt().messages()) EXPECT_THAT(message.payload, Not(HasSubstr(secret)));
  for (const char* stub : {"browser", "recam"}) {
    SCOPED_TRACE(stub);
    const std::string env = read_file(dir / (std::string(stub) + ".env"));
    ASSERT_THAT(env, HasSubstr("DISPLAY=")) << "the stub did not run";
    EXPECT_THAT(env, Not(HasSubstr("DUNECRAWL_BROKER_PASSWORD=")));
    EXPECT_THAT(env, Not(HasSubstr(secret)));
    EXPECT_THAT(read_file(dir / (std::string(stub) + ".args")), Not(HasSubstr(secret)));
  }
}

INSTANTIATE_TEST_SUITE_P(Password, Secrets,
                         ::testing::Values(PasswordSource{"FromTheEnvironment", false},
                                           PasswordSource{"FromAFile", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace faults
