#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

// The X keymap as the keyboard reads it: which key gives which keysym under
// the keyboard's current group and locked and latched modifiers.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/keyboard.hpp"

namespace quillbox {

// The keysym that types the character; NoSymbol for none (a surrogate,
// U+0000, beyond U+10FFFF).
KeySym keysym_for_character(char32_t c);

// The upper-case form clients give the character under Caps Lock, or the
// character itself when it has none.
char32_t caps_form(char32_t c);

KeySym keysym_for_virtual_key(VirtualKey key);

// One key press that gives a keysym: the key, whether Shift goes around
// it, and the spare slot it uses (-1 for a key of the user's keymap).
struct Stroke {
  KeyCode code = 0;
  bool shift = false;
  int slot = -1;
};

class X11Keymap {
 public:
  X11Keymap() = default;
  ~X11Keymap();
  X11Keymap(const X11Keymap&) = delete;
  X11Keymap& operator=(const X11Keymap&) = delete;

  // Reads the server's keymap (the whole of it the first time, then what
  // changed). Leaves the index alone: rebuild_index follows.
  void refresh(Display* display);
  bool loaded() const { return xkb_ && xkb_->map && xkb_->server; }
  XkbDescPtr desc() const { return xkb_; }
  int min_keycode() const { return min_keycode_; }
  int max_keycode() const { return max_keycode_; }

  // Something changed the keymap besides us: refresh before the next use.
  void mark_stale() { stale_ = true; }
  bool stale() const { return stale_; }

  // The keyboard state; returns whether the group changed (the index then
  // needs a rebuild).
  bool set_state(unsigned locked_mods, unsigned latched_mods, int group);

  // Indexes the keysyms at level 1 and 2 of the active group, leaving out
  // the keycodes marked in `spare`, and finds the Shift key.
  void rebuild_index(const std::vector<bool>& spare);

  // How to type `sym` (for `character`) with a key of the user's keymap.
  std::optional<Stroke> stroke_for(KeySym sym, char32_t character) const;
  // How to type it with this key, if the key can give it.
  std::optional<Stroke> stroke_on(KeyCode code, KeySym sym, char32_t character) const;
  // A key of the user's keymap that holds the keysym in any group, for
  // chords.
  std::optional<KeyCode> key_for(KeySym sym) const;
  KeyCode shift_code() const { return shift_code_; }

 private:
  KeySym keysym_at(KeyCode code, unsigned mods) const;
  int key_group(KeyCode code) const;

  XkbDescPtr xkb_ = nullptr;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  unsigned locked_mods_ = 0;
  unsigned latched_mods_ = 0;
  int group_ = 0;
  bool stale_ = false;
  KeyCode shift_code_ = 0;
  std::vector<bool> spare_;                                 // by keycode
  std::unordered_map<KeySym, std::vector<KeyCode>> index_;  // keysyms at level 1 and 2
};

}  // namespace quillbox
