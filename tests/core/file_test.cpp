/*
 * Checks that whole files are read back unchanged, that a missing file is reported as an error,
 * and how the name of a temporary sibling is formed.
 */
#include <gtest/gtest.h>

#include "core/file.hpp"
#include "support/temp_dir.hpp"

namespace quillbox {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(FileTest, ReadFileReportsMissingFile) {
  TempDir dir;
  auto result = read_file(dir / "missing");
  ASSERT_FALSE(result.ok());
  // The system's reason is sought in the joined chain, so it may sit at any level of it.
  EXPECT_NE(result.error().full_text().find("No such file"), std::string::npos);
}

TEST(FileTest, ReadFileKeepsEveryByte) {
  TempDir dir;
  // Larger than one read buffer, with NUL bytes and no final newline.
  std::string content(200000, 'x');
  content[7] = '\0';
  content[65536] = '\n';
  write_text(dir / "blob", content);
  auto result = read_file(dir / "blob");
  ASSERT_TRUE(result.ok());
  // Comparing whole strings also compares lengths, so a read that stopped at the NUL at index 7
  // would fail here.
  EXPECT_EQ(result.value(), content);
}

TEST(FileTest, TemporarySiblingAppendsTmp) {
  EXPECT_EQ(temporary_sibling("/data/config.json"), std::filesystem::path("/data/config.json.tmp"));
}

}  // namespace
}  // namespace quillbox
