#include "desktop/log_mirror.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "core/text.hpp"
#include "fake_desktop.hpp"

namespace quillbox {
namespace {

constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

TEST(LogMirrorTest, ALineGetsOneLineBreak) {
  LogMirror log("Ready");
  log.append_line("");
  log.append_line("error: x");
  EXPECT_EQ(log.text(), "Ready\nerror: x\n");
}

// Every change keeps the log within the limit, whatever brought it there:
// lines, received text, a replacement.
TEST(LogMirrorTest, NoChangeLeavesTheLogAboveTheLimit) {
  struct Case {
    const char* name;
    std::function<void(LogMirror&)> change;
    std::string expected_end;
  };
  const std::string line(999, 'l');
  const Case cases[] = {
      {"many lines",
       [&](LogMirror& log) {
         for (int i = 0; i < 500; ++i) log.append_line(line);
       },
       line + "\n"},
      {"one line of twice the limit",
       [](LogMirror& log) { log.append_line(std::string(kLogMirrorLimitBytes * 2, 'x')); }, "xx\n"},
      {"lines then received text",
       [&](LogMirror& log) {
         for (int i = 0; i < 119; ++i) log.append_line(line);
         log.mirror_input(std::string(5000, 't'), 0);
       },
       "ttt"},
      {"a replacement", [](LogMirror& log) { log.replace(std::string(kLogMirrorLimitBytes + 1, 'r')); }, "rrr"},
  };
  for (const auto& c : cases) {
    LogMirror log("Ready\n");
    c.change(log);
    EXPECT_LE(log.text().size(), kLogMirrorLimitBytes) << c.name;
    EXPECT_GT(log.text().size(), kLogMirrorKeepBytes - 1000) << c.name;
    EXPECT_TRUE(log.text().ends_with(c.expected_end)) << c.name;
  }
}

TEST(LogMirrorTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  LogMirror log;
  log.append_line("path /tmp/caf\xE9 and \xF0\x9F\x98");
  log.mirror_input("ok \xC3", 0);
  EXPECT_EQ(log.text(), "path /tmp/caf\uFFFD and \uFFFD\uFFFD\uFFFD\nok \uFFFD");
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
    LogMirror log(c.log);
    log.mirror_input(c.text, c.deleted);
    EXPECT_EQ(log.text(), c.expected) << c.name;
  }
}

TEST(LogMirrorTest, TypingAndDeletingOnThePhone) {
  LogMirror log("Ready\n");
  for (const char* ch : {"a", "b", "c"}) log.mirror_input(ch, 0);
  log.mirror_input("", 1);
  EXPECT_EQ(log.text(), "Ready\nab");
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
      {"a long log is cut by the next change", std::string(kLogMirrorLimitBytes, 'l'), "x", 0, kLogMirrorKeepBytes},
      {"boundary on the emoji's first byte", emoji_at(0), "x", 0, kLogMirrorKeepBytes},
      {"boundary on its second byte", emoji_at(1), "x", 0, kLogMirrorKeepBytes - 3},
      {"boundary on its third byte", emoji_at(2), "x", 0, kLogMirrorKeepBytes - 2},
      {"boundary on its fourth byte", emoji_at(3), "x", 0, kLogMirrorKeepBytes - 1},
  };
  for (const auto& c : cases) {
    std::string full = c.log;
    full.resize(full.size() - c.deleted);  // the cases delete ASCII only
    full += c.text;

    LogMirror log(c.log);
    log.mirror_input(c.text, c.deleted);
    EXPECT_EQ(log.text().size(), c.expected_size) << c.name;
    EXPECT_TRUE(full.ends_with(log.text())) << c.name;
    EXPECT_TRUE(is_valid_utf8(log.text())) << c.name;
  }
}

TEST(LogMirrorTest, CutNeverSplitsMultiByteText) {
  // All three-byte characters: the result is whole characters only, the
  // largest such suffix of at most 60,000 bytes.
  for (std::size_t extra : {1u, 2u, 3u}) {
    std::string text;
    for (std::size_t i = 0; i < kLogMirrorLimitBytes / 3; ++i) text += "中";
    LogMirror log(text);
    log.mirror_input(std::string(extra, 'x'), 0);
    const auto& result = log.text();
    EXPECT_TRUE(is_valid_utf8(result)) << extra;
    EXPECT_LE(result.size(), kLogMirrorKeepBytes) << extra;
    EXPECT_GT(result.size(), kLogMirrorKeepBytes - 3) << extra;
    EXPECT_TRUE(result.ends_with(std::string(extra, 'x'))) << extra;
    EXPECT_EQ(count_scalars(result), (result.size() - extra) / 3 + extra) << extra;
  }
}

// A page that holds the log and follows it by its changes alone ends up
// with the log's text after any mix of lines, received text with
// deletions, cuts and replacements, however the changes are batched.
TEST(LogMirrorTest, APageFollowingTheChangesHoldsTheLog) {
  using testing::from_utf16;
  using testing::to_utf16;
  const std::string pieces[] = {"a", "é", "中文", "😀", "\n", "line of text ", "x😀y"};
  std::mt19937 random(20240611);
  auto some_text = [&](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += pieces[random() % std::size(pieces)];
    return out;
  };

  LogMirror log("Ready\n");
  std::u16string page;
  bool page_is_whole = false;
  for (int step = 0; step < 3000; ++step) {
    switch (random() % 8) {
      case 0: log.append_line(some_text(random() % 40)); break;
      case 1: log.append_line(std::string(random() % 9000, 'L')); break;
      case 2: log.mirror_input(some_text(random() % 6), random() % 4); break;
      case 3: log.mirror_input("", random() % 300); break;
      case 4: log.mirror_input(some_text(2000), 0); break;
      case 5:
        if (random() % 20 == 0) log.replace("[cleared]\n");
        break;
      default: {
        const auto change = log.take_change();
        if (change.replaced) {
          page = to_utf16(log.text());
          page_is_whole = true;
          break;
        }
        ASSERT_TRUE(page_is_whole) << "a change before the page had the log, step " << step;
        ASSERT_LE(change.cut_start + change.cut_end, page.size()) << "step " << step;
        page.erase(0, change.cut_start);
        page.resize(page.size() - change.cut_end);
        page += to_utf16(change.appended);
        ASSERT_EQ(from_utf16(page), log.text()) << "step " << step;
        EXPECT_TRUE(log.take_change().empty()) << "nothing changed since";
      }
    }
    ASSERT_LE(log.text().size(), kLogMirrorLimitBytes);
  }
}

TEST(LogMirrorTest, AfterAWholeTextOnlyTheNewPartTravels) {
  LogMirror log(std::string(kLogMirrorLimitBytes - 10, 'o'));
  log.mark_sent();
  log.mirror_input("abc", 0);
  auto change = log.take_change();
  EXPECT_EQ(change.appended, "abc");
  EXPECT_EQ(change.cut_start + change.cut_end, 0u);

  // Deleting two characters the page already shows, then typing: the page
  // drops three units (the emoji is one character but two units) and adds
  // the new one.
  log.mirror_input("😀", 0);
  log.take_change();
  log.mirror_input("d", 2);
  change = log.take_change();
  EXPECT_EQ(change.cut_end, 3u);
  EXPECT_EQ(change.appended, "d");

  // Growing past the limit cuts the start: the page is told how much.
  log.mirror_input(std::string(20, 'n'), 0);
  change = log.take_change();
  EXPECT_FALSE(change.replaced);
  EXPECT_GT(change.cut_start, kLogMirrorLimitBytes - kLogMirrorKeepBytes);
  EXPECT_EQ(change.appended, std::string(20, 'n'));
}

}  // namespace
}  // namespace quillbox
