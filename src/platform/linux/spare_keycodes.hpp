#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

// The spare keycodes: the ones the user's keymap leaves empty, bound for the
// time being to characters the keymap lacks. A keycode keeps its binding as
// long as possible (least recently used first out) and is rebound only once
// the focused window has processed its last use.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "linux/ping_confirmation.hpp"

namespace quillbox {

class SpareKeycodes {
 public:
  using Clock = std::chrono::steady_clock;

  struct Slot {
    KeyCode code = 0;
    KeySym sym = NoSymbol;          // bound keysym (level 1), NoSymbol when empty
    std::uint64_t last_event = 0;   // sequence number of the last event that used it
    Clock::time_point last_time{};  // when that was
    std::uint64_t stamp = 0;        // use counter, for the LRU order
    std::uint64_t change = 0;       // the keymap change that made the binding
    unsigned char original_explicit = 0;
    bool pinned = false;  // taken by the running call
  };

  // Keeps the slots whose keycode is still empty or still holds our
  // binding, and adds every other empty keycode of the keymap.
  void scan(XkbDescPtr xkb, int min_keycode, int max_keycode);

  const std::vector<bool>& is_spare() const { return is_spare_; }
  bool empty() const { return slots_.empty(); }
  std::size_t size() const { return slots_.size(); }
  Slot& slot(int index) { return slots_[static_cast<std::size_t>(index)]; }
  bool any_bound() const;

  // The slot bound to the keysym, if any.
  std::optional<int> bound_to(KeySym sym) const;

  // A slot whose binding may change now: empty ones first, then the least
  // recently used; -1 when none.
  int find_reusable(const PingConfirmation& confirmation) const;
  // An empty slot that may be bound now; -1 when none.
  int find_empty(const PingConfirmation& confirmation) const;
  // Finds a slot to bind, waiting for the focused window to confirm when
  // every slot may still be in use; -1 (and `failure`) when there is none.
  int acquire(PingConfirmation& confirmation, const PingConfirmation::Wait& wait, std::string& failure);

  // Binds the slot's keycode to `lower` (level 1) and `upper` (level 2):
  // an ALPHABETIC key when they differ. `change` numbers the keymap change.
  void bind(Display* display, XkbDescPtr xkb, int index, KeySym lower, KeySym upper, std::uint64_t change);
  // Gives the slots' keycodes back their emptiness.
  void unbind(Display* display, XkbDescPtr xkb, const std::vector<int>& indices);

  // Moves the slot to the front of the LRU order.
  void touch(int index) { slots_[static_cast<std::size_t>(index)].stamp = ++stamp_; }
  // Records a key event for the keycode; true when it is a spare one.
  bool note_use(KeyCode code, std::uint64_t event);
  void unpin_all();

  // Whether the slot's binding may change now.
  bool reusable(const Slot& slot, const PingConfirmation& confirmation, Clock::time_point now) const {
    return !slot.pinned && confirmation.processed(slot.last_event, slot.last_time, now);
  }

 private:
  std::vector<Slot> slots_;
  std::vector<bool> is_spare_;             // by keycode
  std::vector<int> slot_of_code_;          // by keycode, -1 outside the pool
  std::unordered_map<KeySym, int> bound_;  // keysym -> slot
  std::uint64_t stamp_ = 0;
};

}  // namespace quillbox
