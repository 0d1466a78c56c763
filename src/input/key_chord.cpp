/*
 * Translates chord texts into virtual keys and sends chords and Backspaces to a Keyboard.
 * send_key_chord relies on parse_key_chord, which cuts the text at plus signs and passes each
 * trimmed, upper-cased piece to key_of. That tries the fixed names, then function keys, then
 * single letters and digits. Keyboard errors go back to the caller, while a text naming no key
 * counts as success.
 */
#include "input/key_chord.hpp"

#include <array>

#include "core/text.hpp"

namespace quillbox {
namespace {

struct KeyName {
  std::string_view name;
  VirtualKey key;
};

constexpr std::array<KeyName, 27> kKeyNames{{
    {"CTRL", vk::kControl},  {"CONTROL", vk::kControl}, {"ALT", vk::kMenu},      {"SHIFT", vk::kShift},
    {"WIN", vk::kLWin},      {"WINDOWS", vk::kLWin},    {"META", vk::kLWin},     {"ENTER", vk::kReturn},
    {"RETURN", vk::kReturn}, {"BACKSPACE", vk::kBack},  {"BACK", vk::kBack},     {"TAB", vk::kTab},
    {"ESC", vk::kEscape},    {"ESCAPE", vk::kEscape},   {"SPACE", vk::kSpace},   {"LEFT", vk::kLeft},
    {"UP", vk::kUp},         {"RIGHT", vk::kRight},     {"DOWN", vk::kDown},     {"DELETE", vk::kDelete},
    {"DEL", vk::kDelete},    {"HOME", vk::kHome},       {"END", vk::kEnd},       {"PGUP", vk::kPrior},
    {"PAGEUP", vk::kPrior},  {"PGDN", vk::kNext},       {"PAGEDOWN", vk::kNext},
}};

// Expects upper case. "F5" gives value 5 and so kF1 + 4; "F" alone fails the length check, "F0"
// and "F25" the range check.
std::optional<VirtualKey> function_key(std::string_view piece) {
  if (piece.size() < 2 || piece.front() != 'F') return std::nullopt;
  unsigned value = 0;
  for (char ch : piece.substr(1)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
    // Tested after each digit, so a long run of digits ends before `value` can overflow.
    if (value > 0xFFFF) return std::nullopt;  // must fit in 16 bits
  }
  if (value < 1 || value > 24) return std::nullopt;
  return static_cast<VirtualKey>(vk::kF1 + value - 1);
}

std::optional<VirtualKey> key_of(std::string_view piece) {
  for (const auto& entry : kKeyNames) {
    if (entry.name == piece) return entry.key;
  }
  if (auto key = function_key(piece)) return key;
  if (piece.size() == 1) {
    const char ch = piece.front();
    if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return static_cast<VirtualKey>(ch);
  }
  return std::nullopt;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

}  // namespace

Result<void> press_backspaces(Keyboard& keyboard, std::uint64_t count, const Sleeper& sleep,
                              const std::function<bool()>& cancelled) {
  for (std::uint64_t i = 0; i < count; ++i) {
    // Ending here still returns success, so a caller that needs to know must test `cancelled`
    // itself.
    if (cancelled && cancelled()) break;
    if (auto pressed = keyboard.tap_key(vk::kBack, kBackspaceContext); !pressed) return pressed;
    // Applications handle each Backspace before the next arrives.
    if (sleep) sleep(std::chrono::milliseconds(5));
  }
  return success();
}

std::vector<VirtualKey> parse_key_chord(std::string_view text) {
  std::vector<VirtualKey> keys;
  std::size_t start = 0;
  while (true) {
    const auto plus = text.find('+', start);
    // npos as the length takes the rest of the text. "Ctrl + s" yields CTRL and S; the empty
    // pieces of "Ctrl++" name no key.
    const auto piece = ascii_upper(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (auto key = key_of(piece)) keys.push_back(*key);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return keys;
}

Result<void> send_key_chord(Keyboard& keyboard, std::string_view text) {
  const auto keys = parse_key_chord(text);
  if (keys.empty()) return success();
  return keyboard.send_keys(keys, kShortcutContext);
}

}  // namespace quillbox
