// The Linux system facts: atomic file replacement, the executable and data
// folders, and the locale variables.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/file.hpp"
#include "core/paths.hpp"
#include "i18n/language.hpp"
#include "platform/system_locale.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillbox {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

TEST(AtomicFileTest, ReplacesContentAndRemovesTemporary) {
  TempDir dir;
  const auto target = dir / "state.json";
  // Longer than the new content, so writing over it in place without truncation would leave a
  // visible tail.
  write_text(target, "old content that is longer");
  ASSERT_TRUE(write_file_atomically(target, temporary_sibling(target), "new").ok());
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(std::filesystem::exists(temporary_sibling(target)));
}

TEST(AtomicFileTest, AppliesModeEvenOverLeftoverTemporary) {
  TempDir dir;
  const auto target = dir / "key";
  // The leftover is readable by others. The mode given to open() applies only when a file is
  // created, so reusing this one without setting its mode would end with 0644 on the target.
  write_text(temporary_sibling(target), "leftover");
  ::chmod(temporary_sibling(target).c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(target, temporary_sibling(target), "secret", 0600).ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFileTest, FailureLeavesTargetUntouched) {
  TempDir dir;
  const auto target = dir / "config.json";
  write_text(target, "{\"Port\": 1}");
  // A directory where the temporary file should go makes the write fail.
  std::filesystem::create_directory(temporary_sibling(target));
  // The target is not opened for writing before the temporary file is complete, so a failure at
  // this point must leave the old content whole.
  auto result = write_file_atomically(target, temporary_sibling(target), "{}");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().full_text().find("os error"), std::string::npos) << result.error().full_text();
  EXPECT_EQ(read_text(target), "{\"Port\": 1}");
}

TEST(SystemPathsTest, ExecutableIsThisTestProgram) {
  const auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe)) << exe->string();
  // The folder must be derived from the same executable path, not from the working directory.
  EXPECT_EQ(executable_dir(), exe->parent_path());
}

TEST(SystemPathsTest, DataFolderFollowsXdgThenHome) {
  struct Case {
    const char* xdg_data_home;
    const char* home;
    std::filesystem::path expected;
  };
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  // An absolute XDG_DATA_HOME wins. A relative or empty one is treated like an unset one and HOME
  // decides, with .local/share added. With HOME empty or unset too, the temporary folder is the
  // base.
  const Case cases[] = {
      {"/xdg/data", "/home/ann", "/xdg/data/Quillbox"},
      {"relative/data", "/home/ann", "/home/ann/.local/share/Quillbox"},
      {"", "/home/ann", "/home/ann/.local/share/Quillbox"},
      {nullptr, "/home/ann", "/home/ann/.local/share/Quillbox"},
      {nullptr, "", temp / "Quillbox"},
      {nullptr, nullptr, temp / "Quillbox"},
  };
  for (const auto& c : cases) {
    // A null value means that the variable is unset, which is a different case from the empty
    // string. Both variables are scoped to one round of the loop.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(local_data_dir(), c.expected)
        << (c.xdg_data_home ? c.xdg_data_home : "(unset)") << ", " << (c.home ? c.home : "(unset)");
  }
}

TEST(SystemPathsTest, ConfigFolderFollowsXdgThenHome) {
  struct Case {
    const char* xdg_config_home;
    const char* home;
    std::filesystem::path expected;
  };
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  // The same order of choices as for the data folder, but the result is the root itself: no
  // "Quillbox" is added, and the last resort is the plain temporary folder.
  const Case cases[] = {
      {"/xdg/config", "/home/ann", "/xdg/config"},
      {"relative/config", "/home/ann", "/home/ann/.config"},
      {"", "/home/ann", "/home/ann/.config"},
      {nullptr, "/home/ann", "/home/ann/.config"},
      {nullptr, nullptr, temp},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg_config_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(user_config_root(), c.expected)
        << (c.xdg_config_home ? c.xdg_config_home : "(unset)") << ", " << (c.home ? c.home : "(unset)");
  }
}

TEST(SystemLocaleTest, FirstNonEmptyVariableNamesTheLocale) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* name;
    UiLanguage language;
  };
  // The order is LC_ALL, LC_MESSAGES, LANG, and an empty value is passed over like an unset one.
  // In the first case the empty LC_ALL gives way to de_DE.UTF-8, and fr_FR.UTF-8 is not reached.
  // With nothing set the name is empty and the language is English.
  const Case cases[] = {
      {"", "de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", UiLanguage::DeDe},
      {"ko_KR.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "ko_KR.UTF-8", UiLanguage::KoKr},
      {nullptr, "", "zh_TW.UTF-8", "zh_TW.UTF-8", UiLanguage::ZhTw},
      {nullptr, nullptr, nullptr, "", UiLanguage::EnUs},
  };
  for (const auto& c : cases) {
    ScopedEnv lc_all("LC_ALL", c.lc_all);
    ScopedEnv lc_messages("LC_MESSAGES", c.lc_messages);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(system_locale_name(), c.name);
    EXPECT_EQ(detect_system_language(), c.language) << c.name;
  }
}

TEST(SystemLocaleTest, SystemSettingIsResolvedAfreshEachTime) {
  ScopedEnv lc_all("LC_ALL", nullptr);
  ScopedEnv lc_messages("LC_MESSAGES", nullptr);
  ScopedEnv lang("LANG", "zh_TW.UTF-8");
  EXPECT_EQ(resolve_language("System"), UiLanguage::ZhTw);
  // An unknown setting falls back to the system language, here zh_TW from LANG.
  EXPECT_EQ(resolve_language("nonsense"), UiLanguage::ZhTw);
  // Surrounding spaces and letter case do not matter, and an explicit language overrides LANG.
  EXPECT_EQ(resolve_language(" ZH-cn "), UiLanguage::ZhCn);
  ::setenv("LANG", "ru_RU.UTF-8", 1);
  // LANG has changed since the first lookup, so a value cached there would still give ZhTw.
  EXPECT_EQ(resolve_language("system"), UiLanguage::RuRu);
}

}  // namespace
}  // namespace quillbox
