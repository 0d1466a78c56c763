// Opening addresses: only web addresses reach the launcher, unchanged.

#include "app/open_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_launcher.hpp"

namespace quillbox {
namespace {

using testing::RecordingLauncher;

TEST(OpenUrlTest, OnlyHttpAndHttpsAddressesAreOpenedUnchanged) {
  struct Case {
    std::string url;
    bool opened;
  };
  const Case cases[] = {
      {"https://quillbox.example/help", true},
      {"http://192.168.1.20:9999/?k=abc", true},
      {"https://", true},
      {"https://x/a b?q=\"$(reboot)\";`id`&r='1'", true},  // passed on as one argument, never to a shell
      {"HTTPS://quillbox.example/", false},
      {"Http://quillbox.example/", false},
      {"ftp://quillbox.example/", false},
      {"file:///etc/passwd", false},
      {"mailto:ann@example.com", false},
      {"javascript:alert(1)", false},
      {"quillbox.example", false},
      {" https://quillbox.example/", false},
      {"https:/quillbox.example/", false},
      {"https//quillbox.example/", false},
      {"http:", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A new recorder for each row keeps addresses opened earlier out of the comparison.
    RecordingLauncher desktop;
    auto result = open_url(c.url, desktop.launcher());
    if (c.opened) {
      EXPECT_TRUE(result) << c.url;
      // Comparing the whole list checks both that there was one launch and that the text was
      // unchanged.
      EXPECT_EQ(desktop.opened, std::vector<std::string>{c.url});
    } else {
      ASSERT_FALSE(result) << c.url;
      EXPECT_EQ(result.error().message(), "unsupported url scheme") << c.url;
      // A refused address must not reach the launcher at all, besides returning the error.
      EXPECT_TRUE(desktop.opened.empty()) << c.url;
    }
  }
}

TEST(OpenUrlTest, LauncherFailureIsReturned) {
  RecordingLauncher desktop;
  // The error carries an inner cause; the check below expects the outer message to come back as it
  // was.
  desktop.result = Error("g_app_info_launch_default_for_uri failed with code 1", Error("no handler"));
  auto result = open_url("https://quillbox.example/", desktop.launcher());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "g_app_info_launch_default_for_uri failed with code 1");
  // One entry means the failed launch was not tried again.
  EXPECT_EQ(desktop.opened.size(), 1u);
}

}  // namespace
}  // namespace quillbox
