/*
 * Checks how chord text becomes a list of key codes and how key presses reach a keyboard. The
 * parsing test compares plain lists; the others drive a recording keyboard, then read the events
 * back as strings with hexadecimal codes. Where two scenarios share one keyboard, clear() must run
 * between them, or the first one's events would show up in the second's checks.
 */
#include <gtest/gtest.h>

#include "input/key_chord.hpp"
#include "support/recording_keyboard.hpp"

namespace quillbox {
namespace {

using testing::RecordingKeyboard;

TEST(KeyChordTest, Parsing) {
  // Parts that name no key are dropped and the rest is kept, so "Alt+F25" gives just 0x12.
  // Function keys count up from 0x70: F24 is 0x70 + 23 = 0x87. F65537 must give nothing, although
  // 65537 cut to 16 bits would be 1 and look like F1.
  const std::pair<const char*, std::vector<VirtualKey>> cases[] = {
      {"Ctrl+S", {0x11, 0x53}},
      {" ctrl + shift + s ", {0x11, 0x10, 0x53}},
      {"Return", {0x0D}},
      {"enter", {0x0D}},
      {"PageUp", {0x21}},
      {"PGUP", {0x21}},
      {"pgup", {0x21}},
      {"pgdn+PageDown", {0x22, 0x22}},
      {"Alt+F4", {0x12, 0x73}},
      {"F24", {0x87}},
      {"F01", {0x70}},
      {"F", {0x46}},
      {"Alt+F25", {0x12}},
      {"F0", {}},
      {"F65537", {}},
      {"Ctrl+Ctrl+A", {0x11, 0x11, 0x41}},
      {"Ctrl+,", {0x11}},
      {"", {}},
      {"+", {}},
      {"++a+", {0x41}},
      {"comma+period", {}},
      {"Win+Meta+Windows", {0x5B, 0x5B, 0x5B}},
      {"Del+Delete+Esc+Escape+Space+Tab+Back+Backspace", {0x2E, 0x2E, 0x1B, 0x1B, 0x20, 0x09, 0x08, 0x08}},
      {"Left+Up+Right+Down+Home+End", {0x25, 0x26, 0x27, 0x28, 0x24, 0x23}},
      {"7+z", {0x37, 0x5A}},
      {"é", {}},                             // not one ASCII byte
      {"\u3000Ctrl\u3000+s", {0x11, 0x53}},  // Unicode white space is trimmed
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_key_chord(text), expected) << text;
}

TEST(KeyChordTest, SendingPressesInOrderAndReleasesInReverse) {
  RecordingKeyboard keyboard;
  ASSERT_TRUE(send_key_chord(keyboard, "Ctrl+Shift+Esc").ok());
  const auto calls = keyboard.calls();
  ASSERT_EQ(calls.size(), 1u);  // one uninterrupted call
  EXPECT_EQ(calls[0].context, "shortcut");
  EXPECT_EQ(calls[0].events, (std::vector<std::string>{"down:11", "down:10", "down:1B", "up:1B", "up:10", "up:11"}));
  keyboard.clear();
  // A chord without one known key succeeds and makes no keyboard call.
  ASSERT_TRUE(send_key_chord(keyboard, "nothing+here").ok());
  EXPECT_TRUE(keyboard.calls().empty());
}

TEST(KeyChordTest, BackspacesPauseAfterEveryPressAndStopAtTheFirstFailure) {
  RecordingKeyboard keyboard;
  ASSERT_TRUE(press_backspaces(keyboard, 3, keyboard.sleeper()).ok());
  EXPECT_EQ(keyboard.events(), (std::vector<std::string>{"down:08", "up:08", "pause:5", "down:08", "up:08", "pause:5",
                                                         "down:08", "up:08", "pause:5"}));
  keyboard.clear();
  keyboard.fail_next("Backspace");
  auto result = press_backspaces(keyboard, 3, keyboard.sleeper());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "XTestFakeKeyEvent(Backspace) failed with X11 error BadValue");
  EXPECT_TRUE(keyboard.events().empty());
}

TEST(KeyChordTest, EmojiIsFourUnitEventsInOneCall) {
  RecordingKeyboard keyboard;
  // 0x1F600 - 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00.
  ASSERT_TRUE(keyboard.type_character(U'\U0001F600').ok());
  const auto calls = keyboard.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].events,
            (std::vector<std::string>{"unit-down:D83D", "unit-up:D83D", "unit-down:DE00", "unit-up:DE00"}));
}

}  // namespace
}  // namespace quillbox
