#include "linux/spare_keycodes.hpp"

#include <algorithm>
#include <iterator>

namespace quillbox {

void SpareKeycodes::scan(XkbDescPtr xkb, int min_keycode, int max_keycode) {
  std::vector<Slot> kept;
  std::unordered_map<KeyCode, Slot> old;
  // Known slots are looked up by keycode so that their use history and original flags survive the
  // rescan.
  for (auto& slot : slots_) old[slot.code] = slot;
  is_spare_.assign(256, false);
  slot_of_code_.assign(256, -1);
  bound_.clear();
  for (int code = min_keycode; code <= max_keycode; ++code) {
    const int groups = XkbKeyNumGroups(xkb, code);
    const int width = XkbKeyGroupsWidth(xkb, code);
    bool empty = true;
    for (int g = 0; g < groups && empty; ++g) {
      for (int level = 0; level < width; ++level) {
        if (XkbKeySymEntry(xkb, code, level, g) != NoSymbol) {
          empty = false;
          break;
        }
      }
    }
    auto found = old.find(static_cast<KeyCode>(code));
    if (found != old.end()) {
      Slot slot = found->second;
      slot.pinned = false;
      const KeySym now = groups > 0 ? XkbKeySymEntry(xkb, code, 0, 0) : NoSymbol;
      if (empty) {
        // The binding has vanished from the keymap, but the use record stays, so the keycode still
        // waits for its last event to be processed.
        slot.sym = NoSymbol;
      } else if (slot.sym == NoSymbol || now != slot.sym) {
        continue;  // someone else took it
      }
      kept.push_back(slot);
    } else if (empty) {
      Slot slot;
      slot.code = static_cast<KeyCode>(code);
      // Read when the keycode enters the pool, before bind() changes the flags. Later scans carry
      // this value over, so unbind() can restore it.
      slot.original_explicit = xkb->server ? xkb->server->c_explicit[code] : 0;
      kept.push_back(slot);
    }
  }
  slots_ = std::move(kept);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    is_spare_[slots_[i].code] = true;
    slot_of_code_[slots_[i].code] = static_cast<int>(i);
    if (slots_[i].sym != NoSymbol) bound_[slots_[i].sym] = static_cast<int>(i);
  }
}

bool SpareKeycodes::any_bound() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.sym != NoSymbol; });
}

std::optional<int> SpareKeycodes::bound_to(KeySym sym) const {
  auto found = bound_.find(sym);
  if (found == bound_.end()) return std::nullopt;
  return found->second;
}

int SpareKeycodes::find_reusable(const PingConfirmation& confirmation) const {
  const auto now = Clock::now();
  int best = -1;
  for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
    const Slot& slot = slots_[i];
    if (!reusable(slot, confirmation, now)) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    const Slot& current = slots_[best];
    const bool empty = slot.sym == NoSymbol;
    const bool current_empty = current.sym == NoSymbol;
    // An empty slot beats a bound one; between two of a kind the smaller stamp wins. Bound 7,
    // empty 9 and empty 4, in that order, give the slot stamped 4.
    if (empty != current_empty ? empty : slot.stamp < current.stamp) best = i;
  }
  return best;
}

int SpareKeycodes::find_empty(const PingConfirmation& confirmation) const {
  const int index = find_reusable(confirmation);  // empty ones come first
  return index >= 0 && slots_[static_cast<std::size_t>(index)].sym == NoSymbol ? index : -1;
}

// Returns an index without pinning, binding or stamping the slot.
int SpareKeycodes::acquire(PingConfirmation& confirmation, const PingConfirmation::Wait& wait, std::string& failure) {
  if (slots_.empty()) {
    failure = "no spare keycode in the keymap";
    return -1;
  }
  for (;;) {
    int index = find_reusable(confirmation);
    if (index >= 0) return index;
    // Every keycode may still be in use: get the window to confirm, or wait
    // out the margin of the oldest use.
    bool any_unpinned = false;
    Clock::time_point oldest = Clock::time_point::max();
    for (const Slot& slot : slots_) {
      if (slot.pinned) continue;
      any_unpinned = true;
      oldest = std::min(oldest, slot.last_time);
    }
    // Waiting cannot help here, because nothing in this loop clears a pin.
    if (!any_unpinned) {
      failure = "too many keys for the spare keycodes";
      return -1;
    }
    std::uint64_t needed = 0;  // the oldest use among the candidates
    for (const Slot& slot : slots_) {
      // Slots that share the oldest time contribute their highest event number: 12 and 15 give 15.
      if (!slot.pinned && slot.last_time == oldest) needed = std::max(needed, slot.last_event);
    }
    confirmation.maybe_ping(needed);
    // A true result does not promise a free slot, so the loop searches again from the start.
    if (!wait(confirmation.answer_due(oldest + confirmation.unconfirmed_margin()))) {
      failure = "lost the connection to the X display";
      return -1;
    }
  }
}

void SpareKeycodes::bind(Display* display, XkbDescPtr xkb, int index, KeySym lower, KeySym upper,
                         std::uint64_t change) {
  Slot& slot = slots_[static_cast<std::size_t>(index)];
  // Caps Lock acts on an ALPHABETIC key, which suits a pair such as é and É. Equal keysyms get
  // TWO_LEVEL, where both levels give the same character.
  const bool alphabetic = upper != lower;
  XkbMapChangesRec changes{};
  int types[XkbNumKbdGroups] = {alphabetic ? XkbAlphabeticIndex : XkbTwoLevelIndex, 0, 0, 0};
  XkbChangeTypesOfKey(xkb, slot.code, 1, XkbGroup1Mask, types, &changes);
  // Resizing can move the key's symbols within the map, so they are written through the returned
  // pointer.
  KeySym* syms = XkbResizeKeySyms(xkb, slot.code, 2);
  syms[0] = lower;
  syms[1] = upper;
  // The explicit bit keeps the server from choosing the key type itself after a core keymap
  // change.
  xkb->server->c_explicit[slot.code] = slot.original_explicit | XkbExplicitKeyType1Mask;
  changes.changed |= XkbKeySymsMask | XkbExplicitComponentsMask;
  // One-key ranges limit the request to this keycode.
  changes.first_key_sym = slot.code;
  changes.num_key_syms = 1;
  changes.first_key_explicit = slot.code;
  changes.num_key_explicit = 1;
  XkbChangeMap(display, xkb, &changes);
  // bound_ has to lose the old keysym, or bound_to() would still report this slot for it.
  if (slot.sym != NoSymbol) bound_.erase(slot.sym);
  slot.sym = lower;
  slot.change = change;
  bound_[lower] = index;
}

void SpareKeycodes::unbind(Display* display, XkbDescPtr xkb, const std::vector<int>& indices) {
  for (int index : indices) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    // Skipping empty slots also makes a repeated index harmless.
    if (slot.sym == NoSymbol) continue;
    XkbMapChangesRec changes{};
    int types[XkbNumKbdGroups] = {XkbOneLevelIndex, 0, 0, 0};
    XkbChangeTypesOfKey(xkb, slot.code, 0, XkbGroup1Mask, types, &changes);
    XkbResizeKeySyms(xkb, slot.code, 0);
    XkbSymMapRec& map = xkb->map->key_sym_map[slot.code];
    // Zero groups of zero width is the state that scan() recognises as empty.
    map.group_info = XkbSetNumGroups(0, 0);
    map.width = 0;
    std::fill(std::begin(map.kt_index), std::end(map.kt_index), XkbOneLevelIndex);
    xkb->server->c_explicit[slot.code] = slot.original_explicit;
    changes.changed = XkbKeySymsMask | XkbExplicitComponentsMask;
    changes.first_key_sym = slot.code;
    changes.num_key_syms = 1;
    changes.first_key_explicit = slot.code;
    changes.num_key_explicit = 1;
    XkbChangeMap(display, xkb, &changes);
    bound_.erase(slot.sym);
    // last_event and last_time stay, so find_reusable() still holds the keycode back until its
    // last use is processed.
    slot.sym = NoSymbol;
  }
}

bool SpareKeycodes::note_use(KeyCode code, std::uint64_t event) {
  // The table has an entry for each of the 256 keycodes once scan() has run and is empty before
  // that.
  const int index = slot_of_code_[code];
  if (index < 0) return false;
  slots_[static_cast<std::size_t>(index)].last_event = event;
  slots_[static_cast<std::size_t>(index)].last_time = Clock::now();
  return true;
}

void SpareKeycodes::unpin_all() {
  for (Slot& slot : slots_) slot.pinned = false;
}

}  // namespace quillbox
