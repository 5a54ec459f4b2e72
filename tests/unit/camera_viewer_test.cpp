// The camera viewer's host check and its argument vector.
#include "camera.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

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
    EXPECT_EQ(viewer_host_ok(host), accepted) << '"' << host << '"';
  }
}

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
    const CameraSettings camera{c.host, c.viewer_id, ":0", c.browser, "/bin/true"};
    EXPECT_EQ(viewer_command(camera), c.expected) << c.browser;
  }
}

}  // namespace
