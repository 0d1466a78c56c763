// Which form the program takes from where it runs, and where its settings
// live in each form.
#include <gtest/gtest.h>

#include <fstream>

#include "core/paths.hpp"
#include "support/temp_dir.hpp"

namespace quillbox {
namespace {

using std::filesystem::path;

TEST(ProgramFormTest, InstalledOnlyAtTheInstalledPath) {
  struct Case {
    const char* name;
    std::optional<path> executable;
    path installed;
    ProgramForm expected;
  };
  const Case cases[] = {
      {"the installed path", path("/usr/bin/quillbox"), "/usr/bin/quillbox", ProgramForm::installed},
      {"installed path spelled with ..", path("/usr/bin/quillbox"), "/usr/lib/../bin/quillbox", ProgramForm::installed},
      {"a build directory", path("/home/ann/quillbox/build/src/quillbox"), "/usr/bin/quillbox", ProgramForm::portable},
      {"an unpacked archive", path("/opt/quillbox-1.33/quillbox"), "/usr/bin/quillbox", ProgramForm::portable},
      {"the install tree under a DESTDIR", path("/tmp/root/usr/bin/quillbox"), "/usr/bin/quillbox",
       ProgramForm::portable},
      {"another program in the bin folder", path("/usr/bin/quillbox-old"), "/usr/bin/quillbox", ProgramForm::portable},
      {"unknown executable", std::nullopt, "/usr/bin/quillbox", ProgramForm::portable},
      {"no install path compiled in", path("/usr/bin/quillbox"), "", ProgramForm::portable},
      {"relative install path", path("/usr/bin/quillbox"), "bin/quillbox", ProgramForm::portable},
  };
  for (const auto& c : cases) EXPECT_EQ(program_form(c.executable, c.installed), c.expected) << c.name;
}

// The system names the running executable with links resolved; an install
// prefix reached through a link still counts as the installed path.
TEST(ProgramFormTest, LinkedPrefixIsResolved) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "real" / "bin");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const auto real_exe = std::filesystem::canonical(dir.path()) / "real" / "bin" / "quillbox";
  EXPECT_EQ(program_form(real_exe, dir / "link" / "bin" / "quillbox"), ProgramForm::installed);
}

// A file named by a path (the update helper's target) counts as the
// installed program when any of its links leads there.
TEST(ProgramFormTest, AFileIsTheInstalledOneThroughItsLinks) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "usr" / "bin");
  std::filesystem::create_directories(dir / "opt");
  const auto installed = dir / "usr" / "bin" / "quillbox";
  { std::ofstream(installed) << "program"; }
  { std::ofstream(dir / "opt" / "quillbox") << "program"; }
  std::filesystem::create_symlink(installed, dir / "opt" / "link-to-installed");
  std::filesystem::create_directory_symlink(dir / "usr", dir / "usr-link");
  struct Case {
    path file;
    ProgramForm expected;
  };
  const Case cases[] = {
      {installed, ProgramForm::installed},
      {dir / "opt" / "link-to-installed", ProgramForm::installed},
      {dir / "usr-link" / "bin" / "quillbox", ProgramForm::installed},
      {dir / "usr" / "bin" / ".." / "bin" / "quillbox", ProgramForm::installed},
      {dir / "usr" / "bin" / "not-there-yet", ProgramForm::portable},
      {dir / "opt" / "quillbox", ProgramForm::portable},
      {path(), ProgramForm::portable},
  };
  for (const auto& c : cases) EXPECT_EQ(program_form_of_file(c.file, installed), c.expected) << c.file;
}

TEST(ProgramFormTest, SettingsFolderOfEachForm) {
  struct Case {
    ProgramForm form;
    std::optional<path> executable;
    path config_root;
    path expected;
  };
  const Case cases[] = {
      {ProgramForm::installed, path("/usr/bin/quillbox"), "/home/ann/.config", "/home/ann/.config/Quillbox"},
      {ProgramForm::installed, std::nullopt, "/xdg/config", "/xdg/config/Quillbox"},
      {ProgramForm::portable, path("/opt/quillbox/quillbox"), "/home/ann/.config", "/opt/quillbox"},
      {ProgramForm::portable, path("/home/ann/build/src/quillbox"), "", "/home/ann/build/src"},
      {ProgramForm::portable, std::nullopt, "/home/ann/.config", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_dir(c.form, c.executable, c.config_root), c.expected)
        << (c.executable ? c.executable->string() : "(unknown)");
  }
}

// This test program is not installed: it is portable and keeps its
// settings beside itself, as the build directory's program does.
TEST(ProgramFormTest, TestProgramIsPortable) {
  EXPECT_EQ(current_program_form(), ProgramForm::portable);
  EXPECT_EQ(settings_dir(), executable_dir());
}

}  // namespace
}  // namespace quillbox
