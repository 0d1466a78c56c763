/*
 * Checks how an Error wrapped in several contexts reports itself, and that Result holds either a
 * value or an Error, also in its void form.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace quillbox {
namespace {

TEST(ErrorTest, FullTextJoinsChainAndDropsImmediateRepeats) {
  struct Case {
    std::vector<std::string> chain;  // outermost first
    std::string full;
  };
  const Case cases[] = {
      {{"failed to save"}, "failed to save"},
      {{"failed to save", "disk full"}, "failed to save: disk full"},
      {{"request failed", "request failed", "timed out"}, "request failed: timed out"},
      // Only a repeat of the message just before is left out.
      {{"a", "b", "a"}, "a: b: a"},
  };
  for (const auto& c : cases) {
    Error error(c.chain.back());
    // Wrapping goes from the inside out, so the chain is walked backwards: {"a", "b", "a"} starts
    // as the last "a", then gains "b", then the first "a". The + 1 skips the message already given
    // to the constructor. A chain must have at least one entry, because back() needs one.
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) error = std::move(error).context(*it);
    EXPECT_EQ(error.full_text(), c.full);
    // message() is the outermost text alone, without the causes.
    EXPECT_EQ(error.message(), c.chain.front());
  }
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("no");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no");
  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = Error("outer", Error("inner"));
  EXPECT_EQ(failed.error().full_text(), "outer: inner");
}

}  // namespace
}  // namespace quillbox
