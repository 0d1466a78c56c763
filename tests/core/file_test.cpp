#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/file.hpp"
#include "support/fifo.hpp"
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

// Only a regular file is read, and only up to the caller's limit: a FIFO
// would block the reader until someone writes, and a device such as
// /dev/zero never ends. Each refusal says what the file is.
TEST(FileTest, ReadFileTakesOnlyARegularFileWithinTheLimit) {
  TempDir dir;
  write_text(dir / "ten", "0123456789");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "ten", dir / "link to ten");
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  ASSERT_TRUE(testing::make_fifo(dir / "fifo"));
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::size_t limit;
    std::string content;  // what is read; empty: refused
    std::string refusal;  // a part of the refusal
  };
  const Case cases[] = {
      {"at the limit", dir / "ten", 10, "0123456789", ""},
      {"one byte over", dir / "ten", 9, "", "larger than the 9 bytes this file may have"},
      {"through a link", dir / "link to ten", 10, "0123456789", ""},
      {"a directory", dir / "folder", 100, "", "not a regular file but a directory"},
      {"a FIFO", dir / "fifo", 100, "", "not a regular file but a FIFO"},
      {"a link to /dev/zero", dir / "zero", 1 << 20, "", "not a regular file but a character device"},
      // The kernel's files report no size; the read itself stops.
      {"a kernel file over the limit", "/proc/self/status", 16, "", "larger than the 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<std::string>> result;
    ASSERT_TRUE(testing::returns_without_a_writer(dir / "fifo", [&] { result = read_file(c.path, c.limit); }))
        << "the read waited for a writer";
    if (c.refusal.empty()) {
      ASSERT_TRUE(result->ok()) << result->error().full_text();
      EXPECT_EQ(result->value(), c.content);
    } else {
      ASSERT_FALSE(result->ok());
      const auto text = result->error().full_text();
      EXPECT_TRUE(text.starts_with("failed to read " + c.path.string() + ": ")) << text;
      EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    }
  }
  auto status = read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status.value().starts_with("Name:")) << "a kernel file within the limit is read whole";
}

TEST(FileTest, TemporarySiblingAppendsTmp) {
  EXPECT_EQ(temporary_sibling("/data/config.json"), std::filesystem::path("/data/config.json.tmp"));
}

}  // namespace
}  // namespace quillbox
