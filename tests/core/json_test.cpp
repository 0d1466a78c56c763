/*
 * Checks JSON reading and writing in both directions. Text first goes through parse_json, which
 * refuses bad syntax, duplicate keys, NUL bytes and too much nesting, and says where the trouble
 * is. The parsed value then goes to a typed reader, which checks type and range and takes a field
 * name for its error message. The writer tests compare the exact output text.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace quillbox {
namespace {

// Opens depth arrays and closes as many: nested(3) is "[[[]]]". The depth must not be negative,
// because it is converted to an unsigned length.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReaderTest, AcceptsOneValueAndKeepsMemberOrder) {
  auto parsed = parse_json(" \n{\"b\": 1, \"a\": [true, null, \"é\"], \"c\": {}}\t\r\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().full_text();
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  // Compared as a list, so the order counts: members sorted by name would come out as a, b, c and
  // fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ((*parsed)["a"][2], "é");
}

TEST(JsonReaderTest, RejectsHostileInputWithPosition) {
  struct Case {
    std::string name;
    std::string text;
    // Only this part has to occur in the full text, so a row can pin the position and leave the
    // rest of the wording free.
    std::string expected_part;  // part of the error description
  };
  const Case cases[] = {
      {"empty", "", "line 1"},
      {"truncated object", "{\"Port\": 80", "line 1"},
      {"truncated string", "{\"a\": \"abc", "line 1"},
      {"text after value", "{}\nx", "line 2"},
      {"second value", "{} {}", "line 1"},
      {"byte order mark", "\xEF\xBB\xBF{}", "byte order mark"},
      {"duplicate key", "{\n  \"Port\": 1,\n  \"Port\": 2\n}", "duplicate key \"Port\" at line 3"},
      {"duplicate nested key", "{\"a\": [{\"x\": 1, \"x\": 2}]}", "duplicate key \"x\""},
      {"too deep", nested(129), "nesting deeper than 128"},
      {"invalid UTF-8 in string", "{\"a\": \"\xC3\x28\"}", "line 1"},
      {"lone surrogate escape", "{\"a\": \"\\ud800\"}", "line 1"},
      {"comment", "{/* x */}", "line 1"},
      {"trailing comma", "{\"a\": 1,}", "line 1"},
      {"number overflow", "1e999", "overflow"},
      // A NUL byte is never part of JSON text; it must not end the input early.
      {"NUL after the value", std::string("{\"a\": 1}\0", 9), "NUL byte at line 1 column 9"},
      {"NUL and text after the value", std::string("{}\0{\"b\": 2}", 11), "NUL byte at line 1 column 3"},
      {"NUL after white space", std::string("[1]\n \0", 6), "NUL byte at line 2 column 2"},
      {"NUL before the value", std::string("\0{}", 3), "NUL byte at line 1 column 1"},
      {"NUL inside a string", std::string("[\"a\0b\"]", 7), "NUL byte at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    // Fatal, because the next check reads error(), which only a failed result has.
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_NE(parsed.error().full_text().find(c.expected_part), std::string::npos)
        << c.name << ": " << parsed.error().full_text();
  }
}

TEST(JsonReaderTest, SameKeyInSiblingObjectsIsNoDuplicate) {
  // Keys are compared within one object only. In the last element "a" occurs in the inner object
  // and again in the outer one, and that is no clash.
  EXPECT_TRUE(parse_json("[{\"a\": 1}, {\"a\": 2}, {\"b\": {\"a\": 3}, \"a\": 4}]").ok());
}

TEST(JsonReaderTest, NestingLimitIsInclusive) {
  EXPECT_TRUE(parse_json(nested(128)).ok());
  EXPECT_FALSE(parse_json(nested(129)).ok());
  // Far deeper input fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')).ok());
}

TEST(JsonReaderTest, DuplicateKeyPositionCountsLinesAndColumns) {
  auto parsed = parse_json("{\"a\": 1,\n\"b\": 2, \"a\": 3}");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "duplicate key \"a\" at line 2 column 11");
}

TEST(JsonTypedReaderTest, RangeAndTypeChecks) {
  struct Case {
    std::string json;
    bool u8_ok, u16_ok, u64_ok, i32_ok;
  };
  // Most numbers sit on or just past a limit: 255 is the last u8, 65536 is one past u16,
  // 2147483648 one past i32 and -2147483649 one below it. 40.0 is refused although it is whole, so
  // the written form decides and not the value.
  const Case cases[] = {
      {"0", true, true, true, true},
      {"255", true, true, true, true},
      {"256", false, true, true, true},
      {"65536", false, false, true, true},
      {"-1", false, false, false, true},
      {"-0", false, false, false, true},  // negative, though zero
      {"2147483648", false, false, true, false},
      {"-2147483649", false, false, false, false},
      {"18446744073709551615", false, false, true, false},
      {"40.5", false, false, false, false},
      {"40.0", false, false, false, false},
      {"\"40\"", false, false, false, false},
      {"true", false, false, false, false},
      {"null", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.json);
    // The rows are all valid JSON, so a refusal below comes from the typed reader and not from the
    // parser.
    ASSERT_TRUE(value.ok()) << c.json;
    EXPECT_EQ(read_u8(*value, "F").ok(), c.u8_ok) << c.json;
    EXPECT_EQ(read_u16(*value, "F").ok(), c.u16_ok) << c.json;
    EXPECT_EQ(read_u64(*value, "F").ok(), c.u64_ok) << c.json;
    EXPECT_EQ(read_i32(*value, "F").ok(), c.i32_ok) << c.json;
  }
  // A signed type takes -0 as plain 0. The unsigned reader refuses it for its sign, and its
  // message still shows "-0".
  EXPECT_EQ(*read_i32(*parse_json("-0"), "F"), 0);
  auto negative_zero = read_u64(*parse_json("-0"), "backspace");
  ASSERT_FALSE(negative_zero.ok());
  EXPECT_EQ(negative_zero.error().message(), "invalid value for backspace: integer -0 out of range, expected u64");
  // 300 is past the u8 limit of 255. The message must name the field, so that a user can find the
  // bad setting.
  auto error = read_u8(Json(300), "ShortcutPadRows");
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.error().message().find("ShortcutPadRows"), std::string::npos);
}

TEST(JsonTypedReaderTest, FloatsAcceptAnyNumber) {
  EXPECT_EQ(*read_f32(Json(880), "W"), 880.0f);
  EXPECT_EQ(*read_f32(Json(760.5), "W"), 760.5f);
  // 1e39 fits a double, so it parses, but it is beyond the largest float (about 3.4e38) and
  // becomes infinity without an error. 1e999 does not fit a double either and already fails in
  // parse_json.
  EXPECT_TRUE(std::isinf(*read_f32(*parse_json("1e39"), "W")));
  EXPECT_FALSE(read_f32(Json("880"), "W").ok());
}

TEST(JsonWriterTest, PrettyLayoutAndFloatForm) {
  Json value = Json::object();
  value["Width"] = json_f32(880.0f);
  value["Half"] = json_f32(760.5f);
  // Widening 0.1f to a double directly would print as 0.10000000149011612, so json_f32 has to
  // yield the double that prints as 0.1.
  value["Tenth"] = json_f32(0.1f);
  value["Text"] = "羽笺\n\"q\"";
  value["List"] = Json::array();
  value["Nested"] = Json::object({{"a", 1}});
  // The text fixes the whole layout: members in the order they were added, two spaces of indent,
  // whole floats with ".0", an empty array on one line, Chinese text left unescaped and no newline
  // at the end.
  EXPECT_EQ(to_pretty_json(value),
            "{\n"
            "  \"Width\": 880.0,\n"
            "  \"Half\": 760.5,\n"
            "  \"Tenth\": 0.1,\n"
            "  \"Text\": \"羽笺\\n\\\"q\\\"\",\n"
            "  \"List\": [],\n"
            "  \"Nested\": {\n"
            "    \"a\": 1\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_compact_json(value["Nested"]), "{\"a\":1}");
}

}  // namespace
}  // namespace quillbox
