#include "desktop/log_mirror.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/text.hpp"

namespace quillbox {
namespace {

constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

TEST(LogMirrorTest, AppendLogAddsOneLineBreakAndNeverCuts) {
  std::string log = "Ready";
  append_log(log, "");
  append_log(log, "error: x");
  EXPECT_EQ(log, "Ready\nerror: x\n");

  std::string big(kLogMirrorLimitBytes * 2, 'a');
  append_log(big, "tail");
  EXPECT_EQ(big.size(), kLogMirrorLimitBytes * 2 + 5);
  EXPECT_TRUE(big.ends_with("atail\n"));
}

TEST(LogMirrorTest, RemovesScalarValuesThenAppends) {
  struct Case {
    const char* name;
    std::string log;
    std::string text;
    std::uint64_t deleted;
    std::string expected;
  };
  const Case cases[] = {
      {"plain append", "Ready\n", "abc", 0, "Ready\nabc"},
      {"delete one", "Ready\nabc", "", 1, "Ready\nab"},
      {"replace the last character", "Ready\nabc", "Z", 1, "Ready\nabZ"},
      {"two-byte character", "Ready\naé", "", 1, "Ready\na"},
      {"three-byte characters", "Ready\n中文", "", 1, "Ready\n中"},
      {"four-byte character counts once", "Ready\na😀", "", 1, "Ready\na"},
      {"mixed widths", "x€😀é", "", 3, "x"},
      {"a combining mark is its own scalar", "Ready\ne\u0301", "", 1, "Ready\ne"},
      {"deletion reaches into earlier lines", "Ready\nab", "", 4, "Read"},
      {"exactly everything", "abc", "d", 3, "d"},
      {"more than the log holds empties it, header included", "Ready\nab", "xy", 99, "xy"},
      {"the largest count", "Ready\n中😀", "ok", kAll, "ok"},
      {"empty log", "", "a", 5, "a"},
      {"nothing at all", "Ready", "", 0, "Ready"},
  };
  for (const auto& c : cases) {
    std::string log = c.log;
    mirror_received_input(log, c.text, c.deleted);
    EXPECT_EQ(log, c.expected) << c.name;
  }
}

TEST(LogMirrorTest, TypingAndDeletingOnThePhone) {
  std::string log = "Ready\n";
  for (const char* ch : {"a", "b", "c"}) mirror_received_input(log, ch, 0);
  mirror_received_input(log, "", 1);
  EXPECT_EQ(log, "Ready\nab");
}

// The cut: above 120,000 bytes keep at most the last 60,000, starting at a
// character boundary.
TEST(LogMirrorTest, CutsALongLogAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string log;
    std::string text;
    std::uint64_t deleted;
    std::size_t expected_size;  // of the result, which is a suffix of log - deleted + text
  };
  const std::string ascii_limit(kLogMirrorLimitBytes, 'a');
  // Logs whose byte at (length - 60,000) is the first, second, third or
  // fourth byte of "😀" once one more ASCII byte has been appended.
  auto emoji_at = [](std::size_t lead_offset) {
    // total after the append: kLogMirrorLimitBytes + 1 bytes; the emoji starts
    // at (total - kLogMirrorKeepBytes - lead_offset).
    const std::size_t total = kLogMirrorLimitBytes + 1;
    const std::size_t start = total - kLogMirrorKeepBytes - lead_offset;
    return std::string(start, 'a') + "😀" + std::string(total - 1 - start - 4, 'b');
  };
  const Case cases[] = {
      {"exactly at the limit stays", std::string(kLogMirrorLimitBytes - 3, 'a'), "xyz", 0, kLogMirrorLimitBytes},
      {"one byte over keeps 60,000", ascii_limit, "x", 0, kLogMirrorKeepBytes},
      {"deletion first: back at the limit", ascii_limit, "x", 1, kLogMirrorLimitBytes},
      {"deletion first: still over", ascii_limit, "xy", 1, kLogMirrorKeepBytes},
      {"a long received text alone", "Ready\n", std::string(kLogMirrorLimitBytes * 3, 'q'), 0, kLogMirrorKeepBytes},
      {"an earlier long log line is cut too", std::string(kLogMirrorLimitBytes + 500, 'l'), "", 0, kLogMirrorKeepBytes},
      {"boundary on the emoji's first byte", emoji_at(0), "x", 0, kLogMirrorKeepBytes},
      {"boundary on its second byte", emoji_at(1), "x", 0, kLogMirrorKeepBytes - 3},
      {"boundary on its third byte", emoji_at(2), "x", 0, kLogMirrorKeepBytes - 2},
      {"boundary on its fourth byte", emoji_at(3), "x", 0, kLogMirrorKeepBytes - 1},
  };
  for (const auto& c : cases) {
    std::string full = c.log;
    full.resize(full.size() - c.deleted);  // the cases delete ASCII only
    full += c.text;

    std::string log = c.log;
    mirror_received_input(log, c.text, c.deleted);
    EXPECT_EQ(log.size(), c.expected_size) << c.name;
    EXPECT_TRUE(full.ends_with(log)) << c.name;
    EXPECT_TRUE(is_valid_utf8(log)) << c.name;
  }
}

TEST(LogMirrorTest, CutNeverSplitsMultiByteText) {
  // All three-byte characters: the result is whole characters only, the
  // largest such suffix of at most 60,000 bytes.
  for (std::size_t extra : {1u, 2u, 3u}) {
    std::string log;
    for (std::size_t i = 0; i < kLogMirrorLimitBytes / 3; ++i) log += "中";
    mirror_received_input(log, std::string(extra, 'x'), 0);
    EXPECT_TRUE(is_valid_utf8(log)) << extra;
    EXPECT_LE(log.size(), kLogMirrorKeepBytes) << extra;
    EXPECT_GT(log.size(), kLogMirrorKeepBytes - 3) << extra;
    EXPECT_TRUE(log.ends_with(std::string(extra, 'x'))) << extra;
    EXPECT_EQ(count_scalars(log), (log.size() - extra) / 3 + extra) << extra;
  }
}

}  // namespace
}  // namespace quillbox
