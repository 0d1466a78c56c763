// Reading a page's message: both envelope forms.

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "desktop/page_protocol.hpp"

namespace quillbox {
namespace {

// Checks how a page's message becomes a command name and a payload, and how that name maps to a
// PageCommand. A message is an object with cmd and payload, in either order, or an array of the
// name and the payload; a payload left out reads as null.
TEST(PageProtocolTest, EnvelopeFormsAreReadAndExtraMembersIgnored) {
  struct Case {
    const char* text;
    const char* cmd;
    Json payload;
  };
  const Case cases[] = {
      {R"({"cmd":"clear_log"})", "clear_log", Json(nullptr)},
      {R"({"cmd":"clear_log","payload":{"a":1}})", "clear_log", Json::parse(R"({"a":1})")},
      {R"({"payload":[1,2],"other":true,"cmd":"x"})", "x", Json::parse("[1,2]")},
      {R"( ["clear_log"] )", "clear_log", Json(nullptr)},
      {R"(["set_language",{"language":"de-DE"}])", "set_language", Json::parse(R"({"language":"de-DE"})")},
      {R"({"cmd":"Ready"})", "Ready", Json(nullptr)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ipc_envelope(c.text);
    // ASSERT comes first because the checks below reach into the parsed value.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().full_text();
    EXPECT_EQ(parsed->cmd, c.cmd) << c.text;
    EXPECT_EQ(parsed->payload, c.payload) << c.text;
  }
}

TEST(PageProtocolTest, CommandNamesAreExactAndDistinct) {
  // The cast relies on the commands being numbered from 0 without gaps. Going from command to name
  // and back also proves the names distinct, since two commands sharing one could not both come
  // back as themselves.
  for (std::size_t i = 0; i < kPageCommandCount; ++i) {
    const auto command = static_cast<PageCommand>(i);
    EXPECT_EQ(page_command_from_name(page_command_name(command)), command) << page_command_name(command);
  }
  EXPECT_EQ(page_command_from_name("clear_log"), PageCommand::ClearLog);
  // Near misses in capitals, spacing and punctuation must find nothing.
  for (const char* other : {"Ready", "ready ", "", "clear-log", "picker"}) {
    EXPECT_EQ(page_command_from_name(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace quillbox
