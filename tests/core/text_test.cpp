/*
 * Checks the text helpers on UTF-8 strings: validity, counting, conversion to code points and
 * back, trimming, case mapping and the parsing of decimal numbers.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace quillbox {
namespace {

TEST(Utf8Test, Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"é中😀", true},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xF0\x9F\x98", false},      // truncated four-byte form
      {"a\x80", false},             // stray continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes.size();
}

TEST(Utf8Test, CountsScalarsAndUtf16Units) {
  struct Case {
    std::string text;
    // Scalars are code points, units are UTF-16 code units, and a character beyond U+FFFF takes
    // two units: "a😀é\n" has 4 scalars and 1 + 2 + 1 + 1 = 5 units.
    std::size_t scalars, units;
  };
  const Case cases[] = {
      {"", 0, 0}, {"abc", 3, 3}, {"中文", 2, 2}, {"😀", 1, 2}, {"a😀é\n", 4, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_scalars(c.text), c.scalars) << c.text;
    EXPECT_EQ(count_utf16_units(c.text), c.units) << c.text;
  }
  std::string built;
  // One character of each UTF-8 length, from one byte to four, appended to the same string.
  for (char32_t c : {U'a', U'é', U'中', U'😀'}) append_utf8(built, c);
  EXPECT_EQ(built, "aé中😀");
}

TEST(Utf8Test, ConvertsToScalarsAndBack) {
  // The last pair passes lengths on both sides, so the NUL in the middle must survive both
  // conversions.
  const std::pair<std::string, std::u32string> cases[] = {
      {"", U""}, {"ab", U"ab"}, {"é中😀\n", U"é中😀\n"}, {std::string("a\0b", 3), std::u32string(U"a\0b", 3)}};
  for (const auto& [utf8, scalars] : cases) {
    EXPECT_EQ(to_u32(utf8), scalars) << utf8;
    EXPECT_EQ(to_utf8(scalars), utf8) << utf8;
  }
}

TEST(TextTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\u3000全角\u00A0"), "全角");  // ideographic and no-break space
  // An em space and a paragraph separator: white space of several bytes has to be removed whole.
  EXPECT_EQ(trim("\u2003x\u2029"), "x");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not white space
  EXPECT_EQ(trim_start("  x  "), "x  ");
  EXPECT_EQ(trim_end("  x  "), "  x");
  EXPECT_EQ(trim("   "), "");
}

TEST(TextTest, FullLowerCaseMapping) {
  EXPECT_EQ(to_lower_full("SHORTCUT"), "shortcut");
  EXPECT_EQ(to_lower_full("ÄÖÜ"), "äöü");
  EXPECT_EQ(to_lower_full("İ"), "i\u0307");  // one character becomes two
  // A capital sigma becomes ς at the end of a word and σ elsewhere, so letters cannot be mapped
  // without looking at their neighbours.
  EXPECT_EQ(to_lower_full("ΟΔΟΣ"), "οδος");  // final sigma
  // Only A to Z change here; the bytes of Ä are left as they are.
  EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
  EXPECT_TRUE(equals_ignore_ascii_case("zh-cn", "ZH-CN"));
  EXPECT_FALSE(equals_ignore_ascii_case("zh-cn", "zh-c"));
}

TEST(TextTest, PlusDecimal) {
  EXPECT_EQ(parse_plus_decimal_u64("+8080"), 8080u);
  EXPECT_EQ(parse_plus_decimal_u64("18446744073709551615"), UINT64_MAX);
  // One more than the largest u64 gives no value instead of wrapping round to 0.
  EXPECT_FALSE(parse_plus_decimal_u64("18446744073709551616"));
  // One leading plus is allowed but not two, and digits must follow it with nothing after them.
  for (const char* bad : {"", "+", "-1", "1 ", "0x10", "++1"}) EXPECT_FALSE(parse_plus_decimal_u64(bad)) << bad;
}

}  // namespace
}  // namespace quillbox
