#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "core/json.hpp"
#include "core/text.hpp"
#include "input/input_engine.hpp"
#include "support/recording_keyboard.hpp"

namespace quillbox {
namespace {

using testing::RecordingKeyboard;
using testing::RecordingPower;

// Every keyboard call fails, as when the X display has gone away.
class FailingKeyboard : public RecordingKeyboard {
 public:
  Result<void> tap_key(VirtualKey, std::string_view context) override {
    return synthesis_error(context, "X11 error BadValue");
  }
  Result<void> send_keys(const std::vector<VirtualKey>&, std::string_view context) override {
    return synthesis_error(context, "X11 error BadValue");
  }
  Result<void> type_character(char32_t) override { return synthesis_error(kTextContext, "X11 error BadValue"); }
};

// The events in a line: input(text), inputting, locked, error(text), log(text).
std::string summary(const std::vector<AppEvent>& events) {
  std::string out;
  for (const auto& event : events) {
    if (!out.empty()) out += " ";
    if (auto* received = std::get_if<app_event::InputReceived>(&event)) {
      out += "input(" + received->text + ")";
    } else if (auto* lock = std::get_if<app_event::ProtectionLockChanged>(&event)) {
      out += lock->locked ? "locked" : "inputting";
    } else if (auto* error = std::get_if<app_event::ErrorLine>(&event)) {
      out += "error(" + error->text + ")";
    } else if (auto* line = std::get_if<app_event::LogLine>(&event)) {
      out += "log(" + line->text + ")";
    } else {
      out += "other";
    }
  }
  return out;
}

class InputEngineTest : public ::testing::Test {
 protected:
  InputEngineTest() : channel_(AppEventChannel::create()) {
    ::setenv("LANG", "en_US.UTF-8", 1);
    engine_ = std::make_unique<InputEngine>(channel_.first, InputTools{keyboard_, power_, keyboard_->sleeper()},
                                            AppConfig::defaults());
  }

  static ReplacementRule shortcut_rule(std::string trigger, std::string chord, bool suppress_punctuation = false) {
    ReplacementRule rule;
    rule.trigger = std::move(trigger);
    rule.type = ReplacementType::Shortcut;
    rule.replacement = std::move(chord);
    rule.suppress_punctuation = suppress_punctuation;
    return rule;
  }

  void configure(const std::function<void(AppConfig&)>& change) {
    auto config = engine_->settings();
    change(config);
    engine_->replace_settings(config);
  }

  void input(const std::string& text, std::uint64_t backspace = 0, std::uint64_t phone = 1) {
    Json message = Json::object();
    message["type"] = "input";
    message["text"] = text;
    message["backspace"] = backspace;
    engine_->handle_client_text(phones_[phone], to_compact_json(message));
  }
  void send(const std::string& frame, std::uint64_t phone = 1) { engine_->handle_client_text(phones_[phone], frame); }

  // What reached the keyboard: typed characters as themselves, keys as <BS>,
  // <Enter> and chords as <11+53> (codes of the keys pressed).
  std::string keys() const {
    std::string out;
    for (const auto& call : keyboard_->calls()) {
      if (call.context == "Backspace") {
        out += "<BS>";
      } else if (call.context == "Enter") {
        out += "<Enter>";
      } else if (call.context == "shortcut") {
        out += "<";
        for (const auto& e : call.events) {
          if (e.starts_with("down:")) out += (out.back() == '<' ? "" : "+") + e.substr(5);
        }
        out += ">";
      }
    }
    return out;
  }
  std::string typed() const {
    std::string out;
    for (char32_t c : keyboard_->typed()) append_utf8(out, c);
    return out;
  }
  // Typed text and keys in their order.
  std::string sequence() const {
    std::string out;
    auto typed_chars = keyboard_->typed();
    std::size_t next = 0;
    for (const auto& call : keyboard_->calls()) {
      if (call.context == "text") {
        append_utf8(out, typed_chars[next++]);
      } else if (call.context == "Backspace") {
        out += "<BS>";
      } else if (call.context == "Enter") {
        out += "<Enter>";
      } else if (call.context == "shortcut") {
        out += "<chord:" + std::to_string(call.events.size() / 2) + ">";
      }
    }
    return out;
  }

  std::vector<AppEvent> events() { return channel_.second.drain(); }
  std::uint64_t typed_units() const { return engine_->typed_units(); }

  std::pair<EventSender, EventReceiver> channel_;
  std::shared_ptr<RecordingKeyboard> keyboard_ = std::make_shared<RecordingKeyboard>();
  std::shared_ptr<RecordingPower> power_ = std::make_shared<RecordingPower>();
  std::unique_ptr<InputEngine> engine_;
  std::map<std::uint64_t, PhoneInput> phones_;
};

TEST_F(InputEngineTest, EmptyInputDoesNothing) {
  input("", 0);
  EXPECT_TRUE(keyboard_->calls().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(InputEngineTest, BackspacesOnlyLowerTheCounterAndPostNothing) {
  input("ab");
  events();
  input("", 3);
  EXPECT_EQ(keys(), "<BS><BS><BS>");
  EXPECT_EQ(typed_units(), 0u);  // not below zero
  EXPECT_TRUE(events().empty());
}

TEST_F(InputEngineTest, EachMessagePostsItsEventsOnceWhateverItsLength) {
  // The main window needs a message's text once and the indicator only when
  // it changes; nothing per character.
  const struct {
    std::string frame;
    std::string expected;
  } cases[] = {
      {R"({"type":"input","text":"abcdefghij"})", "input(abcdefghij) inputting"},
      {R"({"type":"input","text":"klm"})", "input(klm)"},
      {R"({"type":"input","text":"x\ny"})", "input(x\ny)"},  // locked by the Enter, inputting again
      {R"({"type":"input","text":"z\n"})", "input(z\n) locked"},
      {R"({"type":"reset"})", ""},
      {R"({"type":"input","backspace":2})", ""},
      {R"({"type":"input","text":"立刻保存"})", "input(立刻保存)"},  // the rule's reset leaves it locked
      {R"({"type":"input","text":"q"})", "input(q) inputting"},
      {R"({"type":"reset"})", "locked"},
  };
  for (const auto& c : cases) {
    send(c.frame);
    EXPECT_EQ(summary(events()), c.expected) << c.frame;
  }
  EXPECT_EQ(typed_units(), 0u);
  input("ab😀");
  EXPECT_EQ(typed_units(), 4u);  // two UTF-16 units for the emoji
}

TEST_F(InputEngineTest, AFailingKeyboardIsReportedOncePerMessage) {
  auto failing = std::make_shared<FailingKeyboard>();
  InputEngine engine(channel_.first, InputTools{failing, power_, failing->sleeper()}, AppConfig::defaults());
  PhoneInput phone;
  auto failed = [](std::string_view context) {
    return "error(" + synthesis_error(context, "X11 error BadValue").full_text() + ")";
  };
  engine.handle_client_text(phone, R"({"type":"input","text":"abc\ndef"})");
  EXPECT_EQ(summary(events()), "input(abc\ndef) " + failed(kTextContext) + " " + failed(kEnterContext) + " inputting");
  engine.handle_client_text(phone, R"({"type":"input","text":"gh","backspace":3})");
  EXPECT_EQ(summary(events()), failed(kBackspaceContext) + " input(gh) " + failed(kTextContext));
}

TEST_F(InputEngineTest, LineBreaksPressEnterResetAndSuppress) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"a\nb", "a<Enter>b"}, {"\n。x", "<Enter>x"},   {"\n\n", "<Enter><Enter>"},
      {"\r,y", "<Enter>y"},  {"\n，，", "<Enter>，"},  // only the next character is dropped
  };
  for (const auto& c : cases) {
    keyboard_->clear();
    send(R"({"type":"reset"})");
    input(c.text);
    EXPECT_EQ(sequence(), c.expected) << c.text;
  }
}

TEST_F(InputEngineTest, DefaultRuleFiresAcrossMessagesAndSuppressesPunctuation) {
  input("回车");
  input("键。z");
  EXPECT_EQ(sequence(), "回车键<BS><BS><BS><chord:1>z");
  EXPECT_EQ(keys(), "<BS><BS><BS><0D>");
  keyboard_->clear();
  input("立刻保存");
  EXPECT_EQ(keys(), "<BS><BS><BS><BS><11+53>");
}

TEST_F(InputEngineTest, LongestTriggerWinsThenStoredOrder) {
  configure([](AppConfig& c) {
    c.rules = {shortcut_rule("", "Ctrl+E"), shortcut_rule("ok", "Ctrl+O"), shortcut_rule("book", "Ctrl+B"),
               shortcut_rule("OK", "Ctrl+K")};
  });
  input("book");
  EXPECT_EQ(keys(), "<BS><BS><BS><BS><11+42>");
  keyboard_->clear();
  input("OK");  // case-insensitive; the first of two equal lengths
  EXPECT_EQ(keys(), "<BS><BS><11+4F>");
}

TEST_F(InputEngineTest, DisabledAndTextRulesDoNotFireOnThePc) {
  configure([](AppConfig& c) {
    c.rules[0].is_enabled = false;
    c.rules[1].type = ReplacementType::Text;
  });
  input("回车键立刻保存");
  EXPECT_EQ(keys(), "");
}

TEST_F(InputEngineTest, ResetFromAnotherPhoneBoundsTheTriggerDeletion) {
  input("立刻保", 0, 1);
  send(R"({"type":"reset"})", 2);
  EXPECT_EQ(typed_units(), 0u);
  input("存", 0, 1);
  EXPECT_EQ(keys(), "<BS><11+53>");  // only what was typed since the reset
}

TEST_F(InputEngineTest, BackspacesFollowTheToolkitOfTheWindow) {
  // A Backspace in GTK deletes a whole grapheme cluster, except that it
  // deletes one character of a cluster whose base is in a script such as
  // Thai or Devanagari. Chromium deletes one character, but an emoji
  // sequence, a flag or a keycap whole. A cut inside what one press deletes
  // retypes what the phone kept of it.
  const struct {
    std::string text;
    std::uint64_t units;
    std::string gtk;
    std::string chromium;
  } cases[] = {
      {"hello", 3, "<BS><BS><BS>", "<BS><BS><BS>"},
      {"a👍🏽", 4, "<BS>", "<BS>"},                                        // emoji and skin tone
      {"a👍🏽", 2, "<BS>👍", "<BS>👍"},                                      // only the skin tone
      {"a👨‍👩‍👧", 8, "<BS>", "<BS>"},                              // family joined with ZWJ
      {"a👨‍👩‍👧", 2, "<BS>👨‍👩‍", "<BS>👨‍👩‍"},  // its last member
      {"a🇫🇷", 4, "<BS>", "<BS>"},                                              // flag
      {"a🇫🇷🇩🇪", 4, "<BS>", "<BS>"},                                            // the second of two
      {"a1️⃣", 3, "<BS>", "<BS>"},                                         // keycap: 1, U+FE0F, U+20E3
      {"a❤️", 2, "<BS>", "<BS>"},                                          // heart and variation selector
      {"ae\u0301", 2, "<BS>", "<BS><BS>"},                                     // e and a combining acute
      {"ae\u0301", 1, "<BS>e", "<BS>"},                                        // only the acute
      {"ae\u0301\u0323", 1, "<BS>e\u0301", "<BS>"},                            // the last of two marks
      {"a\u00e9", 1, "<BS>", "<BS>"},                                          // precomposed é
      {"aกี่", 3, "<BS><BS><BS>", "<BS><BS><BS>"},                               // Thai: consonant, vowel, tone mark
      {"aกี่", 1, "<BS>", "<BS>"},                                               // only the tone mark
      {"नमस्ते", 6, "<BS><BS><BS><BS><BS><BS>", "<BS><BS><BS><BS><BS><BS>"},     // one press per character
      {"नमस्ते", 1, "<BS>", "<BS>"},
      {"a한", 1, "<BS>", "<BS>"},
      {"a\r\n", 2, "<BS><BS>", "<BS><BS>"},                       // two line breaks, two Enters
      {"a😀", 1, "<BS>", "<BS>"},                                  // half of an emoji: all of it goes
      {"ab", 5, "<BS><BS><BS><BS><BS>", "<BS><BS><BS><BS><BS>"},  // beyond what was sent: a press per unit
  };
  for (const auto rule : {BackspaceRule::Gtk, BackspaceRule::Chromium}) {
    keyboard_->set_backspace_rule(rule);
    for (const auto& c : cases) {
      send(R"({"type":"reset"})");
      input(c.text);
      keyboard_->clear();
      input("", c.units);
      EXPECT_EQ(sequence(), rule == BackspaceRule::Gtk ? c.gtk : c.chromium)
          << c.text << " minus " << c.units << (rule == BackspaceRule::Gtk ? " in GTK" : " in Chromium");
    }
  }
}

TEST_F(InputEngineTest, BackspacesCountOnlyWhatReachedThePc) {
  // A dropped punctuation mark and a fired rule's trigger are in the
  // phone's text but not on the PC: deleting them presses nothing.
  configure([](AppConfig& c) { c.rules.push_back(shortcut_rule("newline", "Return", true)); });
  struct Frame {
    std::string text;
    std::uint64_t backspace = 0;
  };
  const struct {
    std::vector<Frame> frames;
    std::string last;  // what the last frame does
  } cases[] = {
      {{{"new"}, {"line"}, {",x"}, {"", 2}}, "<BS>"},      // x goes, the dropped comma costs nothing
      {{{"new"}, {"line"}, {",x"}, {"", 3}}, "<BS>"},      // nor does the trigger
      {{{"newline"}, {"", 1}}, ""},                        // into a fired trigger
      {{{"ab newline,x"}, {"", 10}}, "<BS><BS>"},          // x and the space
      {{{"ab newline,x"}, {"", 11}}, "<BS><BS><BS>"},      // and b
      {{{"a\n,x"}, {"", 2}}, "<BS>"},                      // after a line break
      {{{"a\n,x"}, {"", 3}}, "<BS><BS>"},                  // the line break is on the PC
      {{{"回车键。z"}, {"", 2}}, "<BS>"},                  // the default rule
      {{{"回车键。z"}, {"", 2}, {"y"}, {"", 2}}, "<BS>"},  // and after more typing
      {{{"x"}, {"newline"}, {"", 8}}, "<BS>"},             // through the trigger to what came before
  };
  for (const auto& c : cases) {
    send(R"({"type":"reset"})");
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      if (i + 1 == c.frames.size()) keyboard_->clear();
      input(c.frames[i].text, c.frames[i].backspace);
    }
    std::string frames;
    for (const auto& f : c.frames) frames += "[" + f.text + " -" + std::to_string(f.backspace) + "]";
    EXPECT_EQ(sequence(), c.last) << frames;
  }
}

TEST_F(InputEngineTest, DeletingAWholeEmojiIsOnePress) {
  input("a😀");
  keyboard_->clear();
  input("", 2);
  EXPECT_EQ(keys(), "<BS>");
  keyboard_->clear();
  input("", 2);  // beyond what this phone sent: one press per unit
  EXPECT_EQ(keys(), "<BS><BS>");

  send(R"({"type":"reset"})");
  input("a😀");
  keyboard_->clear();
  input("", 1);  // the phone keeps half of the emoji, which the PC never had
  input("", 1);
  input("", 1);
  EXPECT_EQ(keys(), "<BS><BS>");
}

TEST_F(InputEngineTest, MessagesAskingTooMuchAreRefusedWhole) {
  auto repeat = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const struct {
    std::string text;
    std::uint64_t backspace;
    std::string refusal;  // the log line's end; empty when accepted
  } cases[] = {
      {"", 100001, "100001 Backspaces, more than 100000"},
      {"x", 1000000000, "1000000000 Backspaces, more than 100000"},
      {std::string(100001, 'a'), 0, "a text of 100001 characters, more than 100000"},
      {repeat("é", 100001), 4, "a text of 100001 characters, more than 100000"},
      {"", 100000, ""},
      {std::string(100000, 'a'), 0, ""},
      {repeat("😀", 100000), 0, ""},  // 200,000 UTF-16 units, 100,000 characters
  };
  for (const auto& c : cases) {
    keyboard_->clear();
    events();
    Json message = Json::object();
    message["type"] = "input";
    message["text"] = c.text;
    message["backspace"] = c.backspace;
    int checks = 0;
    // Accepted messages are cut short once they have begun.
    engine_->handle_client_text(phones_[1], to_compact_json(message), [&checks] { return ++checks > 3; });
    std::vector<std::string> lines;
    bool received = false;
    for (const auto& e : events()) {
      if (auto* line = std::get_if<app_event::LogLine>(&e)) lines.push_back(line->text);
      received = received || std::holds_alternative<app_event::InputReceived>(e);
    }
    if (c.refusal.empty()) {
      EXPECT_FALSE(keyboard_->calls().empty()) << c.backspace;
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_TRUE(keyboard_->calls().empty()) << c.refusal;
      EXPECT_FALSE(received) << c.refusal;
      EXPECT_EQ(lines, std::vector<std::string>{"input refused: " + c.refusal});
    }
  }
}

TEST_F(InputEngineTest, CancellingEndsTheKeystrokesOfAFrame) {
  int checks = 0;
  auto after = [&checks](int n) { return [&checks, n] { return ++checks > n; }; };
  engine_->handle_client_text(phones_[1], R"({"type":"input","text":"abcdef"})", after(2));
  EXPECT_EQ(typed(), "ab");
  keyboard_->clear();
  checks = 0;
  engine_->handle_client_text(phones_[1], R"({"type":"input","backspace":100})", after(3));
  EXPECT_EQ(keys(), "<BS><BS><BS>");
  keyboard_->clear();
  input("x");  // the next frame is typed as usual
  EXPECT_EQ(typed(), "x");
}

TEST_F(InputEngineTest, FailuresBecomeErrorLinesAndTypingGoesOn) {
  keyboard_->fail_next("text");
  input("xy");
  EXPECT_EQ(typed(), "y");
  EXPECT_EQ(typed_units(), 2u);  // counted as typed
  std::vector<std::string> errors;
  for (const auto& e : events()) {
    if (auto* line = std::get_if<app_event::ErrorLine>(&e)) errors.push_back(line->text);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"XTestFakeKeyEvent(text) failed with X11 error BadValue"});

  keyboard_->fail_next("Enter");
  input("\n.");
  EXPECT_EQ(typed(), "y");  // the reset and the suppression still happen
}

TEST_F(InputEngineTest, LogMessages) {
  send(R"({"type":"log","message":"  Debounced(150ms): PC='' Target='a'"})");
  send(R"({"type":"log","message":"hello "})");
  send(R"({"type":"log"})");
  send(R"({"type":"input","text":"a","text":"b"})");
  std::vector<std::string> lines;
  for (const auto& e : events()) {
    if (auto* line = std::get_if<app_event::LogLine>(&e)) lines.push_back(line->text);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "hello ");
  EXPECT_TRUE(lines[1].starts_with("JSON parse error: duplicate key \"text\"")) << lines[1];
  EXPECT_TRUE(keyboard_->calls().empty());
}

TEST_F(InputEngineTest, ShortcutPad) {
  send(R"({"type":"shortcut_pad","index":5})");
  EXPECT_EQ(keys(), "");  // pad disabled
  configure([](AppConfig& c) {
    c.shortcut_pad_enabled = true;
    c.shortcut_pad_slots[5].shortcut = " Ctrl+C ";
  });
  send(R"({"type":"shortcut_pad","index":5})");
  EXPECT_EQ(keys(), "<11+43>");
  send(R"({"type":"shortcut_pad","index":20})");  // beyond the 5 x 4 grid
  send(R"({"type":"shortcut_pad","index":18})");
  EXPECT_EQ(power_->actions, std::vector<PowerAction>{PowerAction::Restart});
  power_->fail = true;
  send(R"({"type":"shortcut_pad","index":19})");
  EXPECT_EQ(power_->actions, (std::vector<PowerAction>{PowerAction::Restart, PowerAction::Shutdown}));
  std::vector<std::string> errors;
  for (const auto& e : events()) {
    if (auto* line = std::get_if<app_event::ErrorLine>(&e)) errors.push_back(line->text);
    EXPECT_FALSE(std::holds_alternative<app_event::ProtectionLockChanged>(e));  // the pad leaves the state alone
  }
  EXPECT_EQ(errors, std::vector<std::string>{"failed to enable shutdown privilege"});
}

}  // namespace
}  // namespace quillbox
