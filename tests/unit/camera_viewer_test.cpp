// The camera viewer's host and URL checks and its argument vector.
#include "camera.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// The accepted forms are a name or dotted address, alone or with one colon and a decimal port. An
// empty name, an empty port, a six-digit port and a second colon are refused, as are spaces, line
// breaks, paths, queries, user names and characters a shell would act on.
TEST(ViewerHost, OnlyAPlainHostNameWithAnOptionalPortIsAccepted) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"cams.example.net", true},
      {"cam-01.example.net", true},
      {"10.0.0.5", true},
      {"localhost", true},
      {"cams.example.net:8443", true},
      {"cams.example.net:1", true},
      {"", false},
      {":", false},
      {":8443", false},
      {"cams.example.net:", false},
      {"cams.example.net:84a3", false},
      {"cams.example.net:123456", false},
      {"cams.example.net:80:81", false},
      {"cams.example.net;reboot", false},
      {"$(reboot)", false},
      {"`reboot`", false},
      {"cams example.net", false},
      {"cams.example.net&reboot", false},
      {"cams.example.net|reboot", false},
      {"cams.example.net/path", false},
      {"cams.example.net?dev=x", false},
      {"cams.example.net\n", false},
      {"user@cams.example.net", false},
  };
  for (const auto& [host, accepted] : cases) {
    // The quotes in the message make an empty host or a trailing line break visible.
    EXPECT_EQ(viewer_host_ok(host), accepted) << '"' << host << '"';
  }
}

// The browser setting is split at spaces and tabs, and blanks at either end give no empty words: "
// chromium\t--kiosk  " becomes two arguments. The URL follows as the last one.
TEST(ViewerCommand, IsTheBrowserWordsThenTheUrlAsOneArgument) {
  struct Case {
    const char* browser;
    const char* host;
    const char* viewer_id;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"sudo firefox --new-window",
       "cams.example.net",
       "dunecrawl0004",
       {"sudo", "firefox", "--new-window", "https://cams.example.net?dev=dunecrawl0004"}},
      {"  chromium\t--kiosk  ",
       "cams.example.net:8443",
       "dunecrawl0008",
       {"chromium", "--kiosk", "https://cams.example.net:8443?dev=dunecrawl0008"}},
  };
  for (const Case& c : cases) {
    // The fields are filled by position. The third and the last have no part in the expected
    // arguments.
    const CameraSettings camera{c.host, c.viewer_id, ":0", c.browser, "/bin/true"};
    EXPECT_EQ(viewer_command(camera), c.expected) << c.browser;
  }
}

// The session agent takes from the daemon only a URL that the daemon could
// have made from a host that passes the host check.
TEST(ViewerUrl, OnlyAUrlMadeFromAPlainHostIsAccepted) {
  // The scheme must be https, and the host part follows the rules of the host check. The text
  // after "?dev=" may be empty but may not hold a space or a line break. The last case would look
  // like an option on the browser's command line.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"https://cams.example.net?dev=dunecrawl0004", true},
      {"https://10.0.0.5:8443?dev=cam-1", true},
      {"https://cams.example.net?dev=", true},
      {"http://cams.example.net?dev=dunecrawl0004", false},
      {"cams.example.net?dev=dunecrawl0004", false},
      {"https://cams.example.net", false},
      {"https://?dev=dunecrawl0004", false},
      {"https://cams.example.net/x?dev=dunecrawl0004", false},
      {"https://cams.example.net;reboot?dev=dunecrawl0004", false},
      {"https://cams.example.net?dev=a b", false},
      {"https://cams.example.net?dev=a\nb", false},
      {"file:///etc/passwd?dev=x", false},
      {"--renderer-cmd-prefix=reboot", false},
  };
  for (const auto& [url, accepted] : cases) {
    EXPECT_EQ(viewer_url_ok(url), accepted) << '"' << url << '"';
  }
  const CameraSettings camera{"cams.example.net:8443", "dunecrawl0004", ":0", "firefox", "/bin/true"};
  // Ties the builder to the check: a URL built from valid settings, here with a port, must pass,
  // or the agent would refuse the daemon's own URLs.
  EXPECT_TRUE(viewer_url_ok(viewer_url(camera)));
}

}  // namespace
