#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/file.hpp"
#include "support/temp_dir.hpp"

namespace quillbox {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(AtomicFileTest, ReplacesContentAndRemovesTemporary) {
  TempDir dir;
  const auto target = dir / "state.json";
  write_text(target, "old content that is longer");
  ASSERT_TRUE(write_file_atomically(target, temporary_sibling(target), "new").ok());
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(std::filesystem::exists(temporary_sibling(target)));
}

TEST(AtomicFileTest, AppliesModeEvenOverLeftoverTemporary) {
  TempDir dir;
  const auto target = dir / "key";
  write_text(temporary_sibling(target), "leftover");
  ::chmod(temporary_sibling(target).c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(target, temporary_sibling(target), "secret", 0600).ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFileTest, FailureLeavesTargetUntouched) {
  TempDir dir;
  const auto target = dir / "config.json";
  write_text(target, "{\"Port\": 1}");
  // A directory where the temporary file should go makes the write fail.
  std::filesystem::create_directory(temporary_sibling(target));
  auto result = write_file_atomically(target, temporary_sibling(target), "{}");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().full_text().find("os error"), std::string::npos) << result.error().full_text();
  EXPECT_EQ(read_text(target), "{\"Port\": 1}");
}

TEST(AtomicFileTest, ReadFileReportsMissingFile) {
  TempDir dir;
  auto result = read_file(dir / "missing");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().full_text().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace quillbox
