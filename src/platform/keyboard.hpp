#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quillbox {

// Keys are named by their Windows virtual-key codes, the codes the chord
// texts of rules and pad buttons resolve to.
using VirtualKey = std::uint16_t;

namespace vk {
inline constexpr VirtualKey kBack = 0x08;
inline constexpr VirtualKey kTab = 0x09;
inline constexpr VirtualKey kReturn = 0x0D;
inline constexpr VirtualKey kShift = 0x10;
inline constexpr VirtualKey kControl = 0x11;
inline constexpr VirtualKey kMenu = 0x12;  // Alt
inline constexpr VirtualKey kEscape = 0x1B;
inline constexpr VirtualKey kSpace = 0x20;
inline constexpr VirtualKey kPrior = 0x21;  // Page Up
inline constexpr VirtualKey kNext = 0x22;   // Page Down
inline constexpr VirtualKey kEnd = 0x23;
inline constexpr VirtualKey kHome = 0x24;
inline constexpr VirtualKey kLeft = 0x25;
inline constexpr VirtualKey kUp = 0x26;
inline constexpr VirtualKey kRight = 0x27;
inline constexpr VirtualKey kDown = 0x28;
inline constexpr VirtualKey kDelete = 0x2E;
inline constexpr VirtualKey kLWin = 0x5B;
inline constexpr VirtualKey kF1 = 0x70;
inline constexpr VirtualKey kF24 = 0x87;
}  // namespace vk

// What a keyboard call is for, as its failure names it.
inline constexpr std::string_view kBackspaceContext = "Backspace";
inline constexpr std::string_view kEnterContext = "Enter";
inline constexpr std::string_view kTextContext = "text";
inline constexpr std::string_view kShortcutContext = "shortcut";

// A failed keyboard call: "{call}({context}) failed with {system_error}",
// where the call is the platform's key synthesis (platform_texts) and the
// keyboard names its system's error ("X11 error BadValue").
Error synthesis_error(std::string_view context, std::string_view system_error);

// What one Backspace deletes in a text field, by the field's toolkit. Gtk:
// a grapheme cluster, or one character of it in scripts such as Thai and
// Devanagari. Chromium: one character, except in emoji sequences, flags and
// keycaps, which go whole.
enum class BackspaceRule { Gtk, Chromium };

// Produces keyboard input at whatever window has the focus. Each call is
// one uninterrupted sequence of events; implementations may be called from
// several threads.
class Keyboard {
 public:
  virtual ~Keyboard() = default;

  // Presses and releases one key.
  virtual Result<void> tap_key(VirtualKey key, std::string_view context) = 0;

  // Presses every key in order, then releases them in reverse order.
  virtual Result<void> send_keys(const std::vector<VirtualKey>& keys, std::string_view context) = 0;

  // Types one Unicode character, exactly that character.
  virtual Result<void> type_character(char32_t character) = 0;

  // A hint: the characters the next type_character calls will most likely
  // be given, in order (line breaks and dropped characters may be among
  // them). An implementation may prepare them together; what is typed does
  // not depend on the hint. Does nothing by default.
  virtual void expect_text(std::u32string_view upcoming) { (void)upcoming; }

  // How the window that has the focus deletes, when it tells its toolkit;
  // Gtk otherwise.
  virtual BackspaceRule backspace_rule() { return BackspaceRule::Gtk; }
};

}  // namespace quillbox
