/*
 * Exercises loading, rescuing, saving and changing the settings file against real files in a
 * temporary folder. A load always yields a usable record: a missing or unreadable file gives
 * defaults, and a damaged one is first copied to the backup and keeps its port if that can be
 * rescued. A save goes through a temporary sibling, so a failure leaves the old file whole. A
 * change reads the file, edits that record, writes it, and only then copies the named fields into
 * memory. The tests therefore compare three things: the returned record, the bytes on disk and the
 * record in memory.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "config/config_file.hpp"
#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

namespace quillbox {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The errno with which creating a file in `dir` fails (0 when it works).
int creation_error(const std::filesystem::path& dir) {
  const auto probe = dir / "probe";
  // O_EXCL makes the call create the file or fail, so success proves that the folder accepts new
  // entries and not merely that an old probe could be opened.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  // errno is read at once, before another call can overwrite it.
  if (fd < 0) return errno;
  ::close(fd);
  std::filesystem::remove(probe);
  return 0;
}

// Each test gets its own folder, and path_ names a file in it that does not exist yet. The locale
// variables are fixed so that the results do not depend on the user's environment.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "en_US.UTF-8", 1);
    path_ = dir_ / "config.json";
  }
  bool backup_exists() const { return std::filesystem::exists(config_backup_path(path_)); }

  TempDir dir_;
  std::filesystem::path path_;
};

TEST_F(ConfigFileTest, CompanionPaths) {
  EXPECT_EQ(config_temp_path("/a/config.json"), "/a/config.json.tmp");
  EXPECT_EQ(config_backup_path("/a/config.json"), "/a/config.json.corrupted.bak");
  const auto path = default_config_path();
  EXPECT_EQ(path.filename(), "config.json");
  // /proc/self/exe leads to the running binary, so the default file is expected beside this test
  // program and not in the working directory.
  EXPECT_EQ(path.parent_path(), std::filesystem::canonical("/proc/self/exe").parent_path());
}

// A first start is no damage: a missing file must not leave a backup behind.
TEST_F(ConfigFileTest, MissingFileGivesDefaultsWithoutBackup) {
  EXPECT_EQ(load_config(path_), AppConfig::defaults());
  EXPECT_FALSE(backup_exists());
}

// A settings file that is no regular file, or far too large, is not read:
// the defaults are used at once, nothing is copied to the backup, and the
// caller learns why. Start-up must not wait on a FIFO nor fill the memory
// from /dev/zero.
TEST_F(ConfigFileTest, WhatIsNoSettingsFileGivesDefaultsAndSaysWhy) {
  const auto fifo = dir_ / "fifo";
  ASSERT_TRUE(testing::make_fifo(fifo));
  AppConfig saved = AppConfig::defaults();
  // Any port other than the default 9999 will do; it shows whether the file was really read.
  saved.port = 8123;
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;  // empty: read, no reason
    std::uint16_t port;
  };
  // In "too large" the x's alone reach kConfigFileLimit and the JSON around them goes past it. The
  // text is valid and holds port 8123, so the expected 9999 shows that the port is not even
  // rescued from such a file.
  const Case cases[] = {
      {"missing", [] {}, "", 9999},
      {"a settings file", [&] { ASSERT_TRUE(save_config(path_, saved).ok()); }, "", 8123},
      {"a FIFO", [&] { std::filesystem::create_symlink(fifo, path_); }, "not a regular file but a FIFO", 9999},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path_); },
       "not a regular file but a character device", 9999},
      {"a directory", [&] { std::filesystem::create_directory(path_); }, "not a regular file but a directory", 9999},
      {"too large",
       [&] { write_text(path_, "{\"Port\": 8123, \"WebTitle\": \"" + std::string(kConfigFileLimit, 'x') + "\"}"); },
       "larger than the 16777216 bytes", 9999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and does not follow it, so the FIFO outlives its case. It
    // also clears the directory that another case makes, which a plain file removal could not do
    // if it had entries.
    std::filesystem::remove_all(path_);
    c.make();
    std::optional<Error> unread;
    AppConfig loaded;
    // The load runs under a guard that reports whether it came back without anyone writing to the
    // FIFO, so a blocking open shows up as a failure here.
    ASSERT_TRUE(testing::returns_without_a_writer(fifo, [&] { loaded = load_config(path_, unread); }))
        << "reading the settings waited for a writer";
    EXPECT_EQ(loaded.port, c.port);
    EXPECT_FALSE(backup_exists());
    if (c.why.empty()) {
      EXPECT_EQ(unread, std::nullopt);
    } else {
      ASSERT_TRUE(unread.has_value());
      EXPECT_NE(unread->full_text().find(c.why), std::string::npos) << unread->full_text();
      EXPECT_NE(unread->full_text().find(path_.string()), std::string::npos) << unread->full_text();
    }
  }
}

// Damage ranges from broken JSON to well-formed text with a value out of range or a key given
// twice. The outcome has one shape: defaults plus the rescued port, with the original bytes in the
// backup.
TEST_F(ConfigFileTest, DamagedFilesAreBackedUpAndGiveDefaultsWithRescuedPort) {
  const struct {
    std::string name;
    std::string content;
    // The port after rescue: 80 is raised to 1024, while 0 or no port gives the default 9999. With
    // a duplicate key the first wins, so 7001 and not 7002.
    std::uint16_t port;
  } cases[] = {
      {"zero bytes", "", 9999},
      {"byte order mark", "\xEF\xBB\xBF{\"Port\": 8080}", 8080},
      {"array", "[{\"Port\": 8080}]", 8080},
      {"text after the brace", "{\"Port\": 8081} x", 8081},
      {"missing brace, string port", "{\"Port\": \"8080\"", 8080},
      {"missing brace, small port", "{\"Port\": 80,", 1024},
      {"missing brace, zero port", "{\"Port\": 0,", 9999},
      {"rows out of range", "{\"Port\": 7000, \"ShortcutPadRows\": 300}", 7000},
      {"duplicate key", "{\"Port\": 7001, \"Port\": 7002}", 7001},
      {"too deep", "{\"Port\": 7003, \"x\": " + std::string(200, '[') + std::string(200, ']') + "}", 7003},
      {"no port", "{\"Language\": ", 9999},
      {"NUL after the brace", std::string("{\"Port\": 8082}\0", 15), 8082},
      // One stray Latin-1 byte: the user's settings must survive the next save.
      {"not UTF-8", "{\"Port\": 8083, \"WebTitle\": \"Caf\xE9\"}", 8083},
  };
  for (const auto& c : cases) {
    write_text(path_, c.content);
    // Without this, the backup of the previous case would satisfy the existence check below.
    std::filesystem::remove(config_backup_path(path_));
    const auto config = load_config(path_);
    EXPECT_EQ(config.port, c.port) << c.name;
    auto expected = AppConfig::defaults();
    expected.port = c.port;
    expected.normalize();
    // Comparing whole records proves that nothing but the port was taken over, not even a readable
    // WebTitle.
    EXPECT_EQ(config, expected) << c.name;
    ASSERT_TRUE(backup_exists()) << c.name;
    EXPECT_EQ(read_text(config_backup_path(path_)), c.content) << c.name;
    EXPECT_EQ(read_text(path_), c.content) << c.name << ": the damaged file stays in place";
  }
}

TEST_F(ConfigFileTest, PortRescue) {
  // The number is clamped to 1024 through 65535, and 0 becomes 9999. "00080x" is read up to the x,
  // giving 80 and so 1024. The key is matched with its quotes and its case, so "MyPort" is passed
  // over and "port" is not found. No value means that nothing usable followed the key.
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {R"({"Port": 8080)", 8080},
      {R"({"Port"   :   "  +8080 "  )", 8080},
      {R"({"Port": "8080)", std::nullopt},  // no closing quote
      {R"({"Port": 80)", 1024},
      {R"({"Port": 1024)", 1024},
      {R"({"Port": 1025)", 1025},
      {R"({"Port": 99999)", 65535},
      {R"({"Port": 0)", 9999},
      {R"({"Port": 00080x)", 1024},
      {R"({"Port": -1)", std::nullopt},
      {R"({"Port": "abc")", std::nullopt},
      {R"({"Port" 8080)", std::nullopt},    // the next colon is missing
      {R"({"Port", "Other": 8080)", 8080},  // first colon after the key wins
      {R"({"port": 8080)", std::nullopt},
      {R"({"Port": 123456789012345678901234)", std::nullopt},  // beyond 64 bits
      {R"({"MyPort": 1, "Port": 2000})", 2000},
      {R"({"Port": 3000, "Port": 4000)", 3000},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(rescue_port(text), expected) << text;
}

// There is one backup place, and the latest damaged file takes it; the first one's text is gone
// after the second load.
TEST_F(ConfigFileTest, SecondDamagedFileReplacesTheBackup) {
  write_text(path_, "{ first");
  (void)load_config(path_);
  write_text(path_, "{ second");
  (void)load_config(path_);
  EXPECT_EQ(read_text(config_backup_path(path_)), "{ second");
}

TEST_F(ConfigFileTest, SaveWritesNormalisedLayoutAndKeepsTheRecord) {
  AppConfig config = AppConfig::defaults();
  config.port = 80;  // normalised only in the written copy
  config.extra["Later"] = "kept";
  ASSERT_TRUE(save_config(path_, config).ok());
  // save_config normalises a copy: the caller still holds 80 although the file says 1024.
  EXPECT_EQ(config.port, 80);
  const auto text = read_text(path_);
  EXPECT_TRUE(text.starts_with("{\n  \"Port\": 1024,\n  \"MainWindowWidth\": 880.0,\n")) << text;
  EXPECT_TRUE(text.ends_with("  \"Later\": \"kept\"\n}")) << text;
  EXPECT_FALSE(std::filesystem::exists(config_temp_path(path_)));
  auto loaded = load_config(path_);
  EXPECT_EQ(loaded.extra["Later"], "kept");
  // The loaded record carries the normalised port, so the original has to be normalised too before
  // the two can be equal.
  config.normalize();
  EXPECT_EQ(loaded, config);
}

TEST_F(ConfigFileTest, SaveCreatesMissingDirectories) {
  const auto nested = dir_ / "a" / "b" / "config.json";
  ASSERT_TRUE(save_config(nested, AppConfig::defaults()).ok());
  EXPECT_EQ(load_config(nested), AppConfig::defaults());
}

TEST_F(ConfigFileTest, FailedSaveInReadOnlyDirectoryChangesNothing) {
  AppConfig memory = AppConfig::defaults();
  memory.port = 8000;
  ASSERT_TRUE(save_config(path_, memory).ok());
  const auto before = read_text(path_);
  if (!testing::make_unwritable(dir_.path())) GTEST_SKIP() << "cannot make a directory read-only here";
  // Measured while the folder is still locked, so the expected reason is the one this user and
  // file system really give.
  const int refused = creation_error(dir_.path());
  ASSERT_NE(refused, 0);
  auto result = change_config(
      path_, memory, [](AppConfig& c) { c.port = 9000; }, &AppConfig::port);
  // Unlocked before the first check, because a failing ASSERT would leave the test with a folder
  // that cannot be cleaned up.
  testing::make_writable(dir_.path());
  ASSERT_FALSE(result.ok());
  // The log line shows the outermost message only, so it names the file and
  // the system's reason ("Permission denied"; for root the immutable flag
  // gives "Operation not permitted").
  const auto& shown = result.error().message();
  EXPECT_NE(shown.find(config_temp_path(path_).string()), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::strerror(refused)), std::string::npos) << shown;
  // Memory keeps 8000: the edit to 9000 was made on another record, which is not copied back when
  // the write fails.
  EXPECT_EQ(memory.port, 8000);
  EXPECT_EQ(read_text(path_), before);
}

TEST_F(ConfigFileTest, FailedWriteKeepsOldFileAndMemory) {
  AppConfig memory = AppConfig::defaults();
  ASSERT_TRUE(save_config(path_, memory).ok());
  const auto before = read_text(path_);
  // The temporary file's place is taken, so the write fails even for root.
  std::filesystem::create_directory(config_temp_path(path_));
  auto result = change_config(
      path_, memory, [](AppConfig& c) { c.language = "de-DE"; }, &AppConfig::language);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(memory.language, "System");
  EXPECT_EQ(read_text(path_), before);
}

TEST_F(ConfigFileTest, ChangePatternWritesFileFieldsAndCopiesOnlyTheChangedOnes) {
  // File and memory differ on purpose in fields the change does not name, so a value copied the
  // wrong way shows up.
  AppConfig on_disk = AppConfig::defaults();
  on_disk.web_title = "From file";
  on_disk.extra["Keep"] = true;
  ASSERT_TRUE(save_config(path_, on_disk).ok());

  AppConfig memory = AppConfig::defaults();
  memory.web_title = "Stale in memory";
  memory.debounce_ms = 300;
  auto result = change_config(
      path_, memory,
      [](AppConfig& c) {
        // Both values need normalising: the language loses its blanks and gets its proper case,
        // and port 5 is raised to 1024.
        c.language = " ZH-cn ";
        c.port = 5;
      },
      &AppConfig::language, &AppConfig::port);
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_EQ(memory.language, "zh-CN");  // normalised before it reaches memory
  EXPECT_EQ(memory.port, 1024);
  EXPECT_EQ(memory.web_title, "Stale in memory");  // not part of the change
  EXPECT_EQ(memory.debounce_ms, 300u);
  const auto written = load_config(path_);
  EXPECT_EQ(written.web_title, "From file");  // the file's value, not memory's
  // The file still has the default 150, as memory's 300 was never part of the change and must not
  // leak into the file.
  EXPECT_EQ(written.debounce_ms, 150u);
  EXPECT_EQ(written.language, "zh-CN");
  EXPECT_EQ(written.extra["Keep"], true);
}

}  // namespace
}  // namespace quillbox
