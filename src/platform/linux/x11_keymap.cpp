/*
 * Turns characters and virtual keys into keysyms, and finds in a local copy of the server's XKB
 * keymap the key press that gives a keysym under the current group and modifiers. After a refresh
 * or a group change, rebuild_index must run before the next lookup, because the index holds the
 * keysyms of one group only. Callers check loaded() first, since indexing and level lookups read
 * the keymap without a null test. Spare keycodes stay out of the index, so stroke_for and key_for
 * offer only keys of the user's own keymap.
 */
#include "linux/x11_keymap.hpp"

#include <X11/keysym.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <utility>

namespace quillbox {

KeySym keysym_for_character(char32_t c) {
  switch (c) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0A:
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  // Latin-1 keysyms equal their code points; other characters use the Unicode keysym range, so
  // U+20AC becomes 0x010020AC.
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return NoSymbol;
  return 0x01000000 + c;
}

char32_t caps_form(char32_t c) {
  if (c < 0x20 || c > 0x10FFFF) return c;
  // This mapping is one code point to one, so U+00DF, whose full upper case is two letters, comes
  // back unchanged and does not count as caps-sensitive in stroke_on.
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}

KeySym keysym_for_virtual_key(VirtualKey key) {
  switch (key) {
    case vk::kBack: return XK_BackSpace;
    case vk::kTab: return XK_Tab;
    case vk::kReturn: return XK_Return;
    case vk::kShift: return XK_Shift_L;
    case vk::kControl: return XK_Control_L;
    case vk::kMenu: return XK_Alt_L;
    case vk::kEscape: return XK_Escape;
    case vk::kSpace: return XK_space;
    case vk::kPrior: return XK_Prior;
    case vk::kNext: return XK_Next;
    case vk::kEnd: return XK_End;
    case vk::kHome: return XK_Home;
    case vk::kLeft: return XK_Left;
    case vk::kUp: return XK_Up;
    case vk::kRight: return XK_Right;
    case vk::kDown: return XK_Down;
    case vk::kDelete: return XK_Delete;
    case vk::kLWin: return XK_Super_L;
    default: break;
  }
  if (key >= vk::kF1 && key <= vk::kF24) return XK_F1 + (key - vk::kF1);
  // Letters give the unshifted keysym, 'A' (0x41) becoming XK_a (0x61), so a chord does not imply
  // Shift.
  if (key >= 'A' && key <= 'Z') return XK_a + (key - 'A');
  if (key >= '0' && key <= '9') return XK_0 + (key - '0');
  return NoSymbol;
}

X11Keymap::~X11Keymap() {
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
}

void X11Keymap::refresh(Display* display) {
  constexpr unsigned kParts = XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask | XkbExplicitComponentsMask;
  if (!xkb_) {
    xkb_ = XkbGetMap(display, kParts, XkbUseCoreKbd);
  } else {
    XkbGetUpdatedMap(display, kParts, xkb_);
  }
  stale_ = false;
  // Without a keymap the previous keycode range stays and loaded() is false.
  if (!xkb_) return;
  min_keycode_ = xkb_->min_key_code;
  max_keycode_ = xkb_->max_key_code;
}

bool X11Keymap::set_state(unsigned locked_mods, unsigned latched_mods, int group) {
  locked_mods_ = locked_mods;
  latched_mods_ = latched_mods;
  // The modifiers are stored before this return because stroke_on reads them at each lookup; only
  // the group decides what the index holds.
  if (group == group_) return false;
  group_ = group;
  return true;
}

int X11Keymap::key_group(KeyCode code) const {
  const int groups = XkbKeyNumGroups(xkb_, code);
  if (groups <= 0) return -1;
  int group = group_;
  // A key may define fewer groups than the active one. For group 2 on a key with 2 groups,
  // clamping gives 1 and wrapping gives 0.
  if (group >= groups) {
    const unsigned info = XkbKeyGroupInfo(xkb_, code);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbClampIntoRange: group = groups - 1; break;
      case XkbRedirectIntoRange:
        group = XkbOutOfRangeGroupNumber(info);
        if (group >= groups) group = 0;
        break;
      default: group %= groups; break;
    }
  }
  return group;
}

// The keysym a client computes for the key under `mods` (before any Caps
// Lock conversion of its own).
KeySym X11Keymap::keysym_at(KeyCode code, unsigned mods) const {
  const int group = key_group(code);
  if (group < 0) return NoSymbol;
  XkbKeyTypePtr type = XkbKeyKeyType(xkb_, code, group);
  int level = 0;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& entry = type->map[i];
    // Modifiers the key type ignores are masked off, and the rest must match exactly; with no
    // match the level stays 0. On a usual letter key Shift or Lock alone selects level 1, but both
    // together match no entry and give the lower-case letter.
    if (entry.active && (mods & type->mods.mask) == entry.mods.mask) {
      level = entry.level;
      break;
    }
  }
  // Groups are stored side by side, so a level beyond the width would read another group's
  // keysyms.
  if (level >= XkbKeyGroupsWidth(xkb_, code)) return NoSymbol;
  return XkbKeySymEntry(xkb_, code, level, group);
}

void X11Keymap::rebuild_index(const std::vector<bool>& spare) {
  spare_ = spare;
  // Covers every 8-bit keycode, so a shorter or empty list can be indexed below.
  spare_.resize(256, false);
  index_.clear();
  shift_code_ = 0;
  // Held back until all keys are scanned, so that keys giving a keysym without Shift come first in
  // its list.
  std::vector<std::pair<KeySym, KeyCode>> second_level;
  for (int code = min_keycode_; code <= max_keycode_; ++code) {
    if (spare_[code]) continue;
    const int group = key_group(static_cast<KeyCode>(code));
    if (group < 0) continue;
    const int width = std::min<int>(XkbKeyGroupsWidth(xkb_, code), 2);
    for (int level = 0; level < width; ++level) {
      const KeySym sym = XkbKeySymEntry(xkb_, code, level, group);
      if (sym == NoSymbol) continue;
      if (level == 0) {
        index_[sym].push_back(static_cast<KeyCode>(code));
      } else {
        second_level.emplace_back(sym, static_cast<KeyCode>(code));
      }
    }
  }
  for (const auto& [sym, code] : second_level) {
    auto& codes = index_[sym];
    // A key with the same keysym on both levels is listed once.
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  // The Shift key: Shift_L (else Shift_R) bound to the Shift modifier.
  for (KeySym sym : {KeySym(XK_Shift_L), KeySym(XK_Shift_R)}) {
    auto found = index_.find(sym);
    if (found == index_.end()) continue;
    for (KeyCode code : found->second) {
      // The keysym alone is not enough: the key must also set the Shift modifier. If none does,
      // shift_code_ stays 0 and stroke_on tries no shifted stroke.
      if (xkb_->map->modmap && (xkb_->map->modmap[code] & ShiftMask)) {
        shift_code_ = code;
        break;
      }
    }
    if (shift_code_) break;
  }
}

// With or without Shift under the current locked and latched modifiers. A
// level that Caps Lock did not choose is refused for a character that
// clients would upper-case.
std::optional<Stroke> X11Keymap::stroke_on(KeyCode code, KeySym sym, char32_t character) const {
  const unsigned ambient = locked_mods_ | latched_mods_;
  const bool caps_sensitive = caps_form(character) != character;
  for (bool shift : {false, true}) {
    if (shift && !shift_code_) continue;
    const unsigned mods = ambient | (shift ? ShiftMask : 0);
    if (keysym_at(code, mods) != sym) continue;
    if ((mods & LockMask) && caps_sensitive) {
      XkbKeyTypePtr type = XkbKeyKeyType(xkb_, code, key_group(code));
      // Typing 'a' under Caps Lock on a usual letter key: Lock alone gives 'A', Shift with Lock
      // gives 'a', and Shift without Lock gives 'A', so Lock did choose the level and the shifted
      // stroke is accepted.
      if (!(type->mods.mask & LockMask) || keysym_at(code, mods & ~LockMask) == sym) continue;
    }
    return Stroke{code, shift, -1};
  }
  return std::nullopt;
}

std::optional<Stroke> X11Keymap::stroke_for(KeySym sym, char32_t character) const {
  auto found = index_.find(sym);
  if (found == index_.end()) return std::nullopt;
  for (KeyCode code : found->second) {
    // An indexed key can still fail here, when a locked or latched modifier selects another level;
    // the next key is then tried.
    if (auto stroke = stroke_on(code, sym, character)) return stroke;
  }
  return std::nullopt;
}

std::optional<KeyCode> X11Keymap::key_for(KeySym sym) const {
  auto found = index_.find(sym);
  if (found != index_.end() && !found->second.empty()) return found->second.front();
  // Another group of the keymap (shortcuts work across groups).
  for (int code = min_keycode_; code <= max_keycode_; ++code) {
    if (spare_[code]) continue;
    const int groups = XkbKeyNumGroups(xkb_, code);
    const int width = XkbKeyGroupsWidth(xkb_, code);
    for (int g = 0; g < groups; ++g) {
      for (int level = 0; level < width; ++level) {
        if (XkbKeySymEntry(xkb_, code, level, g) == sym) return static_cast<KeyCode>(code);
      }
    }
  }
  return std::nullopt;
}

}  // namespace quillbox
