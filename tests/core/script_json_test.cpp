/*
 * Passes JSON texts through json_for_script and checks that no "<" is left while the parsed value
 * stays the same.
 */
#include "core/script_json.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace quillbox {
namespace {

TEST(ScriptJsonTest, NoTextCanEndOrCommentOutTheScriptElement) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("</script>")", R"("\u003c/script>")"},
      {R"("</SCRIPT ")", R"("\u003c/SCRIPT ")"},
      {R"({"a":"<!--","b":["<<"]})", R"({"a":"\u003c!--","b":["\u003c\u003c"]})"},
      {R"("a > b, 中文 😀")", R"("a > b, 中文 😀")"},
      {R"({"k":1})", R"({"k":1})"},
  };
  for (const auto& [json, expected] : cases) {
    const auto safe = json_for_script(json);
    EXPECT_EQ(safe, expected) << json;
    // Both "</script" and "<!--" begin with "<", so its absence rules out either.
    EXPECT_EQ(safe.find('<'), std::string::npos) << json;
    auto original = parse_json(json);
    auto back = parse_json(safe);
    ASSERT_TRUE(original.ok() && back.ok()) << json;
    EXPECT_EQ(back.value(), original.value()) << json;
  }
}

}  // namespace
}  // namespace quillbox
