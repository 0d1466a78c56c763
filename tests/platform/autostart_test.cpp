// The XDG autostart entry, in temporary config folders only.

#include "linux/autostart.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillbox {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Exercises switching autostart on and off: set_auto_start writes or removes
// autostart/quillbox.desktop below a config folder, and is_auto_start_enabled tells whether that
// entry runs a given executable. The tests look at a written entry from two sides, through that
// check and through GLib with launched_command and entry_string, so a mistake shared by writer and
// check still shows. Each test or table case that writes starts from its own TempDir, so no entry
// carries over. The later tests block folders or replace files to provoke errors, then set
// environment variables to cover the default arguments. No test creates a file at kExe; the path
// alone has to do.
const fs::path kExe = "/opt/Quillbox/quillbox";

using testing::ScopedEnv;

// What a desktop session runs for the entry, read the way GLib's launcher
// reads it: the Exec string value, "%%" as "%", then split into arguments.
// Nothing when GLib cannot read the entry.
std::optional<std::vector<std::string>> launched_command(const fs::path& entry_path) {
  g_autoptr(GKeyFile) entry = g_key_file_new();
  // The entry is freed by g_autoptr on each of the returns, so the early ones need no cleanup.
  if (!g_key_file_load_from_file(entry, entry_path.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  g_autofree gchar* exec = g_key_file_get_string(entry, "Desktop Entry", "Exec", nullptr);
  if (!exec) return std::nullopt;
  std::string expanded;
  // Appends one character per round and steps over the second of a "%%" pair: 100%%/%%f becomes
  // 100%/%f. A single % stays as it is, so a field code would show up in the arguments.
  for (const char* p = exec; *p; ++p) {
    expanded += *p;
    if (p[0] == '%' && p[1] == '%') ++p;
  }
  gint argc = 0;
  g_auto(GStrv) argv = nullptr;
  // Splits by shell quoting rules and fails on an unterminated quote or when there is no argument
  // at all; argv is read only after success.
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) return std::nullopt;
  // Copies the strings before g_auto frees argv; argv + argc leaves out the terminating null
  // pointer.
  return std::vector<std::string>(argv, argv + argc);
}

// Undoes just the key file's own escapes, not the "%%" or the quotes that launched_command takes
// off. The texts in angle brackets make a failed comparison say whether the file or the key was
// the trouble.
std::string entry_string(const fs::path& entry_path, const char* key) {
  g_autoptr(GKeyFile) entry = g_key_file_new();
  if (!g_key_file_load_from_file(entry, entry_path.c_str(), G_KEY_FILE_NONE, nullptr)) return "<unreadable>";
  g_autofree gchar* value = g_key_file_get_string(entry, "Desktop Entry", key, nullptr);
  return value ? value : "<missing>";
}

// One folder goes through the whole cycle, and each step starts from what the one before it left.
TEST(AutoStartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  TempDir config;
  const auto entry = config / "autostart" / "quillbox.desktop";
  EXPECT_EQ(autostart_entry_path(config.path()), entry);
  // Not even the autostart folder exists yet, and that has to read as off.
  EXPECT_FALSE(is_auto_start_enabled(kExe, config.path()));

  ASSERT_TRUE(set_auto_start(true, kExe, config.path()));
  EXPECT_TRUE(is_auto_start_enabled(kExe, config.path()));
  EXPECT_EQ(launched_command(entry), std::vector<std::string>{kExe.string()});
  // GLib would accept other ways of quoting, so the raw text is checked as well. The newlines on
  // both sides pin the whole line: Exec is a command line and carries quotes, TryExec is a bare
  // path.
  EXPECT_NE(read_text(entry).find("\nExec=\"/opt/Quillbox/quillbox\"\n"), std::string::npos) << read_text(entry);
  EXPECT_NE(read_text(entry).find("\nTryExec=/opt/Quillbox/quillbox\n"), std::string::npos) << read_text(entry);
  EXPECT_EQ(entry_string(entry, "Type"), "Application");
  EXPECT_EQ(entry_string(entry, "Name"), "Quillbox");
  EXPECT_EQ(entry_string(entry, "Icon"), "quillbox");
  EXPECT_EQ(entry_string(entry, "X-GNOME-Autostart-enabled"), "true");
  struct stat info {};
  ASSERT_EQ(::stat(entry.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((config / "autostart").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "a missing autostart folder is created private";
  EXPECT_FALSE(fs::exists(config / "autostart" / "quillbox.desktop.tmp"));

  // Enabling again rewrites the same entry.
  ASSERT_TRUE(set_auto_start(true, kExe, config.path()));
  EXPECT_TRUE(is_auto_start_enabled(kExe, config.path()));

  ASSERT_TRUE(set_auto_start(false, kExe, config.path()));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(is_auto_start_enabled(kExe, config.path()));
  EXPECT_TRUE(fs::is_directory(config / "autostart")) << "only the entry is removed";

  // Disabling without an entry, or without even the folder, succeeds.
  EXPECT_TRUE(set_auto_start(false, kExe, config.path()));
  // fs::remove deletes a folder only when it is empty, so this step also shows that nothing else
  // was left in it.
  fs::remove(config / "autostart");
  EXPECT_TRUE(set_auto_start(false, kExe, config.path()));
  EXPECT_FALSE(fs::exists(config / "autostart")) << "disabling creates nothing";
}

// Every path must come back byte for byte from the entry, both for GLib's
// launcher and for the check.
TEST(AutoStartTest, ExecQuotingSurvivesAwkwardPaths) {
  // Each path carries characters that mean something in at least one layer: quotes, backslash,
  // backtick and $ in the quoted command, % as a field code, and tab, newline and spaces in the
  // key file, where a raw newline would end the line.
  const std::string paths[] = {
      "/home/ann/My Apps/quillbox",
      "/opt/say \"hi\"/quillbox",
      "/opt/`uname`/quillbox",
      "/opt/$HOME/${X}/quillbox",
      "/opt/back\\slash\\\\/quillbox",
      "/opt/100%/%f %U %%/quillbox",
      "/opt/it's/quillbox",
      "/home/用户/Quill box/quillbox",
      "/opt/tab\there/new\nline/quillbox",
      "/opt/#hash;semi=eq[x]/quillbox",
      "/opt/ lead and trail /quillbox ",
  };
  for (const auto& path : paths) {
    TempDir config;
    ASSERT_TRUE(set_auto_start(true, fs::path(path), config.path())) << path;
    const auto entry = autostart_entry_path(config.path());
    EXPECT_EQ(launched_command(entry), std::vector<std::string>{path}) << read_text(entry);
    // TryExec holds a single string and no command line, so the path with 100% must come back here
    // without any doubling of %, while Exec needs it.
    EXPECT_EQ(entry_string(entry, "TryExec"), path) << read_text(entry);
    EXPECT_TRUE(is_auto_start_enabled(fs::path(path), config.path())) << read_text(entry);
  }
}

// The entry as written passes the desktop-entry validator, awkward paths
// included.
TEST(AutoStartTest, TheWrittenEntryIsValid) {
  g_autofree gchar* validator = g_find_program_in_path("desktop-file-validate");
  if (!validator) GTEST_SKIP() << "desktop-file-validate is not installed";
  for (const char* path : {"/usr/bin/quillbox", "/home/ann/My Apps/quillbox", "/opt/$HOME/100%/\"q\"/quillbox",
                           "/opt/ lead/quillbox ", "/home/用户/quillbox"}) {
    TempDir config;
    ASSERT_TRUE(set_auto_start(true, fs::path(path), config.path())) << path;
    const std::string entry = autostart_entry_path(config.path()).string();
    // The array points into entry and validator, which both outlive the call; the null pointer
    // ends the list.
    gchar* argv[] = {validator, const_cast<gchar*>(entry.c_str()), nullptr};
    g_autofree gchar* out = nullptr;
    g_autofree gchar* err = nullptr;
    gint status = -1;
    // A true result says that the program ran, not that it was content; its exit status is judged
    // on the next line.
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, nullptr));
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << path << ": " << out << err;
    // Text on standard output fails the case even when the exit status reports success, so
    // warnings count too.
    EXPECT_STREQ(out, "") << path << "\n" << read_text(entry);
  }
}

TEST(AutoStartTest, ExecLineEscapesBothLayers) {
  // Inside the quotes " ` $ \ take a backslash and % is doubled; then the
  // string value doubles every backslash.
  TempDir config;
  // The path is /a b/$x\`"% here. The first layer makes /a b/\$x\\\`\"%% of it, and doubling the
  // backslashes gives /a b/\\$x\\\\\\`\\"%% in the file.
  ASSERT_TRUE(set_auto_start(true, fs::path("/a b/$x\\`\"%"), config.path()));
  EXPECT_NE(read_text(autostart_entry_path(config.path())).find(R"(Exec="/a b/\\$x\\\\\\`\\"%%")"), std::string::npos)
      << read_text(autostart_entry_path(config.path()));
}

// Each case puts one handwritten entry in place and asks about kExe. Differences in quoting,
// spacing or further groups do not matter, but one more argument, another path or a switch that
// turns the entry off does.
TEST(AutoStartTest, ReadsOnlyAnEntryThatRunsExactlyThisExecutable) {
  struct Case {
    const char* name;
    std::string content;  // of the entry; empty: no file
    bool enabled;
  };
  // Ends inside the [Desktop Entry] group, so appended keys belong to it until another header
  // follows; the case with Exec in another group relies on that.
  const std::string head = "[Desktop Entry]\nType=Application\nName=Quillbox\n";
  // The binary case gives its length of 10 because the text holds null bytes, and it splits the
  // literal because the E of ELF would otherwise be read as a further hex digit of \x7F.
  const Case cases[] = {
      {"quoted path, no TryExec (as written before it)", head + "Exec=\"/opt/Quillbox/quillbox\"\n", true},
      {"path without quotes", head + "Exec=/opt/Quillbox/quillbox\n", true},
      {"spaces around the equals sign", head + "Exec = \"/opt/Quillbox/quillbox\"\n", true},
      {"comments, other groups, explicit switches",
       "# mine\n[Other]\nExec=/bin/false\n\n[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n"
       "Exec=\"/opt/Quillbox/quillbox\"\n",
       true},
      {"argument after the path", head + "Exec=\"/opt/Quillbox/quillbox\" --hidden\n", false},
      {"field code after the path", head + "Exec=/opt/Quillbox/quillbox %U\n", false},
      {"other letter case", head + "Exec=\"/opt/quillbox/quillbox\"\n", false},
      {"copy at another path", head + "Exec=\"/home/ann/Quillbox/quillbox\"\n", false},
      {"path prefix only", head + "Exec=\"/opt/Quillbox/quillbox2\"\n", false},
      {"run through a shell", head + "Exec=sh -c /opt/Quillbox/quillbox\n", false},
      {"unterminated quote", head + "Exec=\"/opt/Quillbox/quillbox\n", false},
      {"empty Exec", head + "Exec=\n", false},
      {"no Exec", head, false},
      {"Exec in another group", head + "[Desktop Action x]\nExec=\"/opt/Quillbox/quillbox\"\n", false},
      {"hidden entry", head + "Exec=\"/opt/Quillbox/quillbox\"\nHidden=true\n", false},
      {"switched off in GNOME", head + "Exec=\"/opt/Quillbox/quillbox\"\nX-GNOME-Autostart-enabled=false\n", false},
      {"not a desktop entry", "Exec=\"/opt/Quillbox/quillbox\"\n", false},
      {"binary junk",
       std::string("\x7F"
                   "ELF\x02\x01\x01\0\0\0",
                   10),
       false},
      {"no file", "", false},
  };
  for (const auto& c : cases) {
    TempDir config;
    fs::create_directories(config / "autostart");
    if (!c.content.empty()) write_text(autostart_entry_path(config.path()), c.content);
    EXPECT_EQ(is_auto_start_enabled(kExe, config.path()), c.enabled) << c.name;
  }
}

// A config folder holds one entry, so enabling for the new path takes it away from the old one,
// and the check flips for both.
TEST(AutoStartTest, AMovedExecutableReadsOffUntilEnabledAgain) {
  TempDir config;
  const fs::path moved = "/home/ann/Downloads/quillbox";
  ASSERT_TRUE(set_auto_start(true, kExe, config.path()));
  EXPECT_FALSE(is_auto_start_enabled(moved, config.path()));
  ASSERT_TRUE(set_auto_start(true, moved, config.path()));
  EXPECT_TRUE(is_auto_start_enabled(moved, config.path()));
  EXPECT_FALSE(is_auto_start_enabled(kExe, config.path()));
}

TEST(AutoStartTest, EnableReplacesAForeignEntryAndDisableRemovesIt) {
  TempDir config;
  fs::create_directories(config / "autostart");
  const auto entry = autostart_entry_path(config.path());
  // This entry has an extra argument and is hidden. Enabling must write the file anew, since an
  // edit of the Exec line alone would leave Hidden=true and keep the entry off.
  write_text(entry, "[Desktop Entry]\nExec=\"/opt/Quillbox/quillbox\" --old\nHidden=true\n");
  ASSERT_TRUE(set_auto_start(true, kExe, config.path()));
  EXPECT_TRUE(is_auto_start_enabled(kExe, config.path()));
  EXPECT_EQ(read_text(entry).find("Hidden"), std::string::npos);

  write_text(entry, "[Desktop Entry]\nExec=/somewhere/else\n");
  // Disabling removes the file by its name, whatever program it runs.
  ASSERT_TRUE(set_auto_start(false, kExe, config.path()));
  EXPECT_FALSE(fs::exists(entry));
}

TEST(AutoStartTest, PathsThatAreNotUtf8AreWrittenReadablyButDoNotMatch) {
  // The entry holds the path with U+FFFD for the stray byte: GLib can read
  // it, and it names another path than the executable's.
  TempDir config;
  // The byte 0xFF occurs in no valid UTF-8 text. The literal is split because the b of box is a
  // hex digit and would be drawn into the escape.
  const fs::path odd = std::string(
      "/opt/Quill\xFF"
      "box/quillbox");
  ASSERT_TRUE(set_auto_start(true, odd, config.path()));
  EXPECT_EQ(launched_command(autostart_entry_path(config.path())), std::vector<std::string>{"/opt/Quill\xEF\xBF\xBD"
                                                                                            "box/quillbox"});
  EXPECT_FALSE(is_auto_start_enabled(odd, config.path()));
}

TEST(AutoStartTest, UnknownPathsFail) {
  TempDir config;
  // An empty optional says that the path is unknown. Leaving the argument out is something else:
  // the last test shows that it picks this process and the environment.
  const auto none = std::optional<fs::path>();

  auto result = set_auto_start(true, none, config.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to resolve current exe path");
  EXPECT_FALSE(fs::exists(autostart_entry_path(config.path())));
  EXPECT_FALSE(is_auto_start_enabled(none, config.path()));

  // Without a config folder there is no entry path to write or to remove, so both directions fail,
  // while the check below just answers false.
  for (bool enabled : {true, false}) {
    result = set_auto_start(enabled, kExe, none);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to open the autostart entry");
  }
  EXPECT_FALSE(is_auto_start_enabled(kExe, none));
}

TEST(AutoStartTest, FolderThatCannotBeCreatedFailsToOpen) {
  TempDir config;
  // A regular file takes the folder's name, so the folder cannot be made.
  write_text(config / "autostart", "a file where the folder belongs");
  auto result = set_auto_start(true, kExe, config.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to open the autostart entry");
  EXPECT_GT(result.error().chain().size(), 1u) << "the system error is kept as a cause";
  // Nothing can be there, so disabling succeeds.
  EXPECT_TRUE(set_auto_start(false, kExe, config.path()));

  TempDir locked;
  if (!testing::make_unwritable(locked.path())) GTEST_SKIP() << "cannot make a folder unwritable here";
  result = set_auto_start(true, kExe, locked.path());
  // Write access comes back before the ASSERT, which would leave the test at once with the folder
  // still locked.
  testing::make_writable(locked.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to open the autostart entry");
}

TEST(AutoStartTest, UnwritableFolderKeepsTheOldEntry) {
  TempDir config;
  const auto dir = config / "autostart";
  fs::create_directories(dir);
  const auto entry = autostart_entry_path(config.path());
  const std::string old = "[Desktop Entry]\nExec=\"/home/ann/old/quillbox\"\n";
  write_text(entry, old);
  if (!testing::make_unwritable(dir)) GTEST_SKIP() << "cannot make a folder unwritable here";

  // Both calls run while the folder is locked; their results are checked after it is unlocked, so
  // a failing ASSERT cannot skip that step.
  auto enable = set_auto_start(true, kExe, config.path());
  auto disable = set_auto_start(false, kExe, config.path());
  testing::make_writable(dir);

  ASSERT_FALSE(enable);
  EXPECT_EQ(enable.error().message(), "failed to set auto-start desktop entry");
  ASSERT_FALSE(disable);
  EXPECT_EQ(disable.error().message(), "failed to open the autostart entry");
  EXPECT_EQ(read_text(entry), old);
  EXPECT_FALSE(fs::exists(dir / "quillbox.desktop.tmp"));
}

TEST(AutoStartTest, EntryThatCannotBeReplacedFailsAndLeavesNoTemporaryFile) {
  TempDir config;
  const auto entry = autostart_entry_path(config.path());
  // Makes the entry's own path a folder with something in it, and the autostart folder above it
  // along the way. A file cannot be renamed over a folder, so the last step of writing fails.
  fs::create_directories(entry / "in the way");
  auto result = set_auto_start(true, kExe, config.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to set auto-start desktop entry");
  EXPECT_GT(result.error().chain().size(), 1u) << "the system error is kept as a cause";
  EXPECT_FALSE(fs::exists(config / "autostart" / "quillbox.desktop.tmp"));
  EXPECT_FALSE(is_auto_start_enabled(kExe, config.path()));
}

TEST(AutoStartTest, ConfigHomeComesFromTheEnvironment) {
  struct Case {
    const char* xdg_config_home;  // nullptr: unset
    const char* home;
    std::optional<fs::path> expected;
  };
  // An absolute XDG_CONFIG_HOME wins. Unset, empty and relative values all fall back to .config
  // below HOME, and with HOME unset or empty as well there is no answer.
  const Case cases[] = {
      {"/x/config", "/home/ann", fs::path("/x/config")},
      {nullptr, "/home/ann", fs::path("/home/ann/.config")},
      {"", "/home/ann", fs::path("/home/ann/.config")},
      {"relative/config", "/home/ann", fs::path("/home/ann/.config")},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg_config_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(user_config_home(), c.expected)
        << (c.xdg_config_home ? c.xdg_config_home : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(AutoStartTest, DefaultsUseThisProcessAndTheEnvironment) {
  TempDir config;
  // Set before the first call, so that the defaults lead to the temporary folder and not to the
  // config of the user who runs the tests.
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  // The link names the running test program, which is what the default executable has to resolve
  // to.
  const auto exe = fs::read_symlink("/proc/self/exe");

  ASSERT_TRUE(set_auto_start(true));
  EXPECT_TRUE(is_auto_start_enabled());
  EXPECT_EQ(launched_command(config / "autostart" / "quillbox.desktop"), std::vector<std::string>{exe.string()});
  ASSERT_TRUE(set_auto_start(false));
  EXPECT_FALSE(is_auto_start_enabled());
}

}  // namespace
}  // namespace quillbox
