// Opening folders and launching URIs. A recording launcher stands in for the
// desktop; nothing is ever opened.

#include "linux/shell.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/recording_launcher.hpp"
#include "support/temp_dir.hpp"

namespace quillbox {
namespace {

namespace fs = std::filesystem;

using testing::RecordingLauncher;

// Decodes the URI with GLib, so tests compare paths by meaning and not by how the escapes are
// spelled. g_filename_from_uri returns null for a malformed URI or another scheme; the placeholder
// then makes the comparison fail visibly instead of building a string from null.
std::string path_from_uri(const std::string& uri) {
  g_autofree gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  return path ? path : "<not a file URI>";
}

TEST(OpenProgramDirectoryTest, OpensTheFolderOfTheExecutableAsFileUri) {
  struct Case {
    fs::path executable;
    std::string uri;
  };
  // Escapes spell the UTF-8 bytes of the path, so 用 becomes %E7%94%A8. A bare '%', '#' or '?'
  // would start an escape, a fragment or a query, hence %25, %23 and %3F. The last case has the
  // root itself as its parent.
  const Case cases[] = {
      {"/opt/Quillbox/quillbox", "file:///opt/Quillbox"},
      {"/home/ann/My Apps/quillbox", "file:///home/ann/My%20Apps"},
      {"/home/用户/quillbox", "file:///home/%E7%94%A8%E6%88%B7"},
      {"/opt/100%/#1?x/quillbox", "file:///opt/100%25/%231%3Fx"},
      {"/quillbox", "file:///"},
  };
  for (const auto& c : cases) {
    RecordingLauncher desktop;
    EXPECT_TRUE(open_program_directory(desktop.launcher(), c.executable)) << c.executable;
    // A fatal check, because the next line indexes the first entry.
    ASSERT_EQ(desktop.opened, std::vector<std::string>{c.uri}) << c.executable;
    EXPECT_EQ(path_from_uri(desktop.opened[0]), c.executable.parent_path().string());
  }
}

TEST(OpenProgramDirectoryTest, DefaultsToThisProcessExecutable) {
  RecordingLauncher desktop;
  EXPECT_TRUE(open_program_directory(desktop.launcher()));
  ASSERT_EQ(desktop.opened.size(), 1u);
  // The kernel's link to the running binary gives the expected folder independently of the
  // function under test.
  EXPECT_EQ(path_from_uri(desktop.opened[0]), fs::read_symlink("/proc/self/exe").parent_path().string());
}

TEST(OpenProgramDirectoryTest, Failures) {
  struct Case {
    std::optional<fs::path> executable;
    std::string message;
  };
  // An explicit nullopt means that the path could not be resolved, unlike the omitted argument in
  // the test above. The relative path "quillbox" has a single component, so its parent_path() is
  // empty.
  const Case cases[] = {
      {std::nullopt, "failed to resolve current exe path"},
      {fs::path("quillbox"), "current exe path does not have a parent directory"},
  };
  for (const auto& c : cases) {
    RecordingLauncher desktop;
    auto result = open_program_directory(desktop.launcher(), c.executable);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(desktop.opened.empty());
  }

  RecordingLauncher desktop;
  // The nested Error is the cause. The check below expects the launcher's outer message to arrive
  // unchanged, not wrapped in another one.
  desktop.result = Error("g_app_info_launch_default_for_uri failed with code 15", Error("no file manager"));
  auto result = open_program_directory(desktop.launcher(), fs::path("/opt/Quillbox/quillbox"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "g_app_info_launch_default_for_uri failed with code 15");
}

// The installed program opens its settings folder, which a first run that
// could not save may not have made yet.
TEST(OpenFolderTest, OpensTheFolderMadeWhenMissing) {
  testing::TempDir dir;
  // One folder that exists, one with two levels to create, and one whose space has to be escaped
  // in the URI and decoded again.
  const fs::path cases[] = {dir.path(), dir / "config" / "Quillbox", dir / "with space" / "Quillbox"};
  for (const auto& folder : cases) {
    RecordingLauncher desktop;
    EXPECT_TRUE(open_folder(desktop.launcher(), folder)) << folder;
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    ASSERT_EQ(desktop.opened.size(), 1u) << folder;
    EXPECT_EQ(path_from_uri(desktop.opened[0]), folder.string());
  }

  // A file where the folder should be: nothing is opened.
  testing::write_text(dir / "blocked", "");
  RecordingLauncher desktop;
  // "blocked" is a regular file, so no directory can be created beneath it.
  auto result = open_folder(desktop.launcher(), dir / "blocked" / "Quillbox");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to create " + (dir / "blocked" / "Quillbox").string());
  EXPECT_TRUE(desktop.opened.empty());
}

// The real launcher in a desktop that knows no applications at all: it
// fails, with the GError's code in the message and its text as the cause.
TEST(LaunchDefaultForUriTest, FailureWithoutAnyHandler) {
  testing::TempDir empty;
  const std::string dir = empty.path().string();
  struct Setting {
    const char* name;
    const char* value;  // nullptr: unset
    // Stays nullopt for a variable that was not set, so that restoring removes it instead of
    // leaving it set to an empty string.
    std::optional<std::string> saved = std::nullopt;
  };
  // With an empty folder as the place for both data and configuration, GIO finds no desktop
  // entries and no default applications. The paths borrow from `dir`, which has to outlive this
  // array.
  Setting settings[] = {{"XDG_DATA_HOME", dir.c_str()},   {"XDG_DATA_DIRS", dir.c_str()},
                        {"XDG_CONFIG_HOME", dir.c_str()}, {"XDG_CONFIG_DIRS", dir.c_str()},
                        {"GTK_USE_PORTAL", nullptr},      {"GIO_USE_VFS", "local"}};
  for (auto& s : settings) {
    // The old value is copied before setenv runs, since that call may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(s.name)) s.saved = old;
    s.value ? ::setenv(s.name, s.value, 1) : ::unsetenv(s.name);
  }
  auto result = launch_default_for_uri("quillbox-test-no-handler://nothing");
  // Restored before the assertions: a failing ASSERT returns from the test and would leave the
  // changed environment to the tests after it.
  for (const auto& s : settings) s.saved ? ::setenv(s.name, s.saved->c_str(), 1) : ::unsetenv(s.name);

  ASSERT_FALSE(result);
  const std::string prefix = "g_app_info_launch_default_for_uri failed with code ";
  ASSERT_TRUE(result.error().message().starts_with(prefix)) << result.error().full_text();
  const auto code = result.error().message().substr(prefix.size());
  EXPECT_FALSE(code.empty());
  // The number depends on GIO, so only its form is checked: digits, with a minus sign allowed.
  EXPECT_EQ(code.find_first_not_of("-0123456789"), std::string::npos) << code;
  // Two entries: the message with the code, then the cause, which must carry some text.
  ASSERT_EQ(result.error().chain().size(), 2u);
  EXPECT_FALSE(result.error().chain()[1].empty());
}

TEST(OpenLocalPageTest, WritesThePageAndOpensItsFile) {
  testing::TempDir dir;
  struct Case {
    fs::path folder;  // created when missing
    std::string html;
  };
  // The first two cases share a folder, so the second has to replace an existing page. The third
  // needs two new levels, with a space and non-ASCII characters in the path.
  const Case cases[] = {
      {dir / "help", "<p>first</p>"},
      {dir / "help", "<p>second, over the first</p>"},
      {dir / "My Data" / "帮助", "<p>中文</p>"},
  };
  for (const auto& c : cases) {
    RecordingLauncher desktop;
    ASSERT_TRUE(open_local_page("lan-guide.html", c.html, desktop.launcher(), c.folder)) << c.folder;
    ASSERT_EQ(desktop.opened.size(), 1u);
    EXPECT_EQ(path_from_uri(desktop.opened[0]), (c.folder / "lan-guide.html").string());
    EXPECT_EQ(testing::read_text(c.folder / "lan-guide.html"), c.html);
    // The temporary sibling must be gone once the page is in place.
    EXPECT_FALSE(fs::exists(c.folder / "lan-guide.html.tmp"));
  }

  // A name with folders in it stays inside the folder.
  RecordingLauncher desktop;
  // The expected result is help/escape.html: the "../" is dropped from the name, so nothing lands
  // one level up.
  ASSERT_TRUE(open_local_page("../escape.html", "x", desktop.launcher(), dir / "help"));
  EXPECT_FALSE(fs::exists(dir / "escape.html"));
  EXPECT_EQ(path_from_uri(desktop.opened.at(0)), (dir / "help" / "escape.html").string());

  // A folder that cannot be made opens nothing.
  testing::write_text(dir / "file", "not a folder");
  RecordingLauncher refused;
  EXPECT_FALSE(open_local_page("lan-guide.html", "x", refused.launcher(), dir / "file" / "help"));
  EXPECT_TRUE(refused.opened.empty());
}

}  // namespace
}  // namespace quillbox
