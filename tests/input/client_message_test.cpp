/*
 * Checks how a JSON frame from a phone becomes a typed message, and what the input engine reports
 * for frames it cannot use. The parser tests call parse_client_message directly. The fixture test
 * sends frames through an engine and reads back the events posted to its channel.
 */
#include <gtest/gtest.h>

#include "input/client_message.hpp"
#include "input/input_engine.hpp"

namespace quillbox {
namespace {

TEST(ClientMessageTest, ReadsKindsAndDefaults) {
  // Unknown members such as extra are ignored, whatever type they hold.
  auto input = parse_client_message(R"({"type":"input","text":"a😀","backspace":2,"extra":[1]})");
  ASSERT_TRUE(input.ok()) << input.error().full_text();
  EXPECT_EQ(input->kind, ClientMessage::Kind::Input);
  EXPECT_EQ(input->text, "a😀");
  EXPECT_EQ(input->backspace, 2u);

  auto empty = parse_client_message(R"({"type":"input"})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(empty->backspace, 0u);

  // The type need not come first, so the kind cannot be assumed known while earlier members are
  // read.
  auto pad = parse_client_message(R"({"index":7,"type":"shortcut_pad"})");
  ASSERT_TRUE(pad.ok());
  EXPECT_EQ(pad->kind, ClientMessage::Kind::ShortcutPad);
  EXPECT_EQ(pad->index, 7u);

  auto log = parse_client_message(R"({"type":"log","message":" hi "})");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->message, " hi ");

  // Unknown kinds are accepted whatever their members hold.
  auto other = parse_client_message(R"({"type":"ping","text":5})");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->kind, ClientMessage::Kind::Other);
  // Members a kind does not define are not checked.
  EXPECT_TRUE(parse_client_message(R"({"type":"reset","text":5})").ok());
}

TEST(ClientMessageTest, RejectsMalformedFrames) {
  // Each frame is paired with a part of the error it must cause, usually the offending member.
  // Frames are std::string because a NUL would end a C string early and hide what follows it. Even
  // -0 is refused as a Backspace count, although it equals zero.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"type":"input","backspace":-1})", "backspace"},
      {R"({"type":"input","backspace":-0})", "backspace"},
      {std::string(R"({"type":"input","text":"A"})") + '\0' + "anything", "NUL byte"},
      {std::string(R"({"type":"input","text":"A"})") + '\0', "NUL byte"},
      {R"({"type":"input","backspace":1.5})", "backspace"},
      {R"({"type":"input","text":5})", "text"},
      {R"({"type":"input","text":"a","text":"b"})", "duplicate key \"text\""},
      {R"({"type":"log","message":null})", "message"},
      {R"({"type":"shortcut_pad","index":"1"})", "index"},
      {R"({"text":"a"})", "type"},
      {R"({"type":3})", "type"},
      {R"([1,2])", "object"},
      {R"({"type":"input")", "line 1"},
      {"", "line 1"},
  };
  for (const auto& [frame, part] : cases) {
    auto message = parse_client_message(frame);
    ASSERT_FALSE(message.ok()) << frame;
    EXPECT_NE(message.error().full_text().find(part), std::string::npos)
        << frame << ": " << message.error().full_text();
  }
}

class HandleClientTextTest : public ::testing::Test {
 protected:
  HandleClientTextTest() : channel_(AppEventChannel::create()) {}
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    for (auto& event : channel_.second.drain()) {
      if (auto* line = std::get_if<app_event::LogLine>(&event)) lines.push_back(line->text);
    }
    return lines;
  }
  // Must stay declared above engine_: members are initialized in declaration order, and the engine
  // is built from this channel's sender.
  std::pair<EventSender, EventReceiver> channel_;
  InputEngine engine_{channel_.first, {}, AppConfig{}};
  PhoneInput phone_;
};

// Five frames leave two lines. The one without a type gives a parse error and the unknown kind
// stays silent. The Debounced message and the blank one are dropped, and "hello " keeps its
// trailing space.
TEST_F(HandleClientTextTest, ReportsUnreadableFramesAndForwardsLogLines) {
  engine_.handle_client_text(phone_, R"({"message":"x"})");
  engine_.handle_client_text(phone_, R"({"type":"ping"})");
  engine_.handle_client_text(phone_, R"({"type":"log","message":"  Debounced(150ms): PC='' Target='a'"})");
  engine_.handle_client_text(phone_, R"({"type":"log","message":"   "})");
  engine_.handle_client_text(phone_, R"({"type":"log","message":"hello "})");
  const auto lines = log_lines();
  // Stops the test on a wrong count, so the indexing below stays in range.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("JSON parse error: ")) << lines[0];
  EXPECT_EQ(lines[1], "hello ");
}

}  // namespace
}  // namespace quillbox
