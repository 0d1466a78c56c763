// Keyboard input on X11 through XTest.
//
// Characters the user's keymap holds (level 1 or 2 of the active group) are
// typed with their own key, Shift_L pressed around it for level 2. Every
// other character is typed through a spare keycode (one the keymap leaves
// empty) that is bound to its keysym for the time being.
//
// The hard part is exactness at full speed. An X client turns a keycode into
// a keysym only when it processes the key event, and after a keymap change
// it fetches the server's *current* keymap. So a spare keycode must not be
// bound to another character while the focused window may still hold an
// unprocessed event for it: that event would turn into the new character.
// Hence:
// - every spare keycode keeps its binding as long as possible (LRU cache);
// - a keycode is rebound only when the focused window has confirmed that it
//   processed the keycode's last use. The confirmation is the EWMH ping
//   (_NET_WM_PING): the window answers the ping when it reads it, and it
//   reads it after every key event sent before it. Windows that do not
//   answer pings fall back to a time margin;
// - when no keycode is free, the call waits for the confirmation, so the
//   typing rate falls to what the window can take instead of garbling;
// - each keymap change makes the window fetch the keymap again at its next
//   key event. With the hint of expect_text, the characters announced next
//   are bound together, so one fetch serves all of them;
// - a client may translate its key events through the keymap of ANOTHER X
//   connection (Chromium hands them to GTK, whose keymap lives on GTK's own
//   connection and follows a change only once GTK has read its
//   notification). Such a connection shows itself by a ping-speaking
//   top-level window of the same process; a new binding is used only once
//   each of these windows has answered a ping sent after the change, that
//   is once the connection has read the change's notification.
//
// Caps Lock: clients upper-case a keysym when Lock is in the event's state
// and Lock did not choose the level (GTK does so even for a key bound to the
// same keysym at both levels). A lower-case character with an upper-case
// form is therefore bound as an ALPHABETIC key (lower, upper) and, while
// Lock is on, pressed with Shift: Shift+Lock gives level 1, and Lock counts
// as used. A key of the user's keymap is refused for such a character when
// Lock is on and did not choose its level.
#include "linux/x11_keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillbox {
namespace {

// The keyboard interface's failure, naming the X11 error.
Error x11_failure(std::string_view context, std::string_view detail) {
  return synthesis_error(context, "X11 error " + std::string(detail));
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// X errors, scoped to the keyboard's calls.
//
// XSetErrorHandler is process-wide, and GTK installs its own. Ours is in
// place only while a keyboard call runs; errors of other connections go on
// to the handler it replaced.

struct ErrorSink {
  Display* display = nullptr;
  std::vector<XErrorEvent> errors;
  bool connection_lost = false;
};

thread_local ErrorSink* t_sink = nullptr;
std::mutex g_handler_mutex;
int g_handler_users = 0;
std::atomic<XErrorHandler> g_previous_handler{nullptr};
std::atomic<XIOErrorHandler> g_previous_io_handler{nullptr};

int on_x_error(Display* display, XErrorEvent* event) {
  if (t_sink && t_sink->display == display) {
    t_sink->errors.push_back(*event);
    return 0;
  }
  XErrorHandler previous = g_previous_handler.load();
  return previous ? previous(display, event) : 0;
}

int on_x_io_error(Display* display) {
  if (t_sink && t_sink->display == display) {
    t_sink->connection_lost = true;
    return 0;  // the exit handler below keeps the process alive
  }
  XIOErrorHandler previous = g_previous_io_handler.load();
  return previous ? previous(display) : 0;
}

void keep_process_alive(Display*, void*) {}

class ErrorScope {
 public:
  explicit ErrorScope(Display* display) {
    sink_.display = display;
    {
      std::lock_guard lock(g_handler_mutex);
      if (g_handler_users++ == 0) {
        g_previous_handler = XSetErrorHandler(on_x_error);
        g_previous_io_handler = XSetIOErrorHandler(on_x_io_error);
      }
    }
    outer_ = t_sink;
    t_sink = &sink_;
  }
  ~ErrorScope() {
    t_sink = outer_;
    std::lock_guard lock(g_handler_mutex);
    if (--g_handler_users == 0) {
      // Put the previous handlers back unless someone replaced ours meanwhile.
      XErrorHandler current = XSetErrorHandler(g_previous_handler.load());
      if (current != on_x_error) XSetErrorHandler(current);
      XIOErrorHandler current_io = XSetIOErrorHandler(g_previous_io_handler.load());
      if (current_io != on_x_io_error) XSetIOErrorHandler(current_io);
    }
  }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;

  ErrorSink& sink() { return sink_; }

 private:
  ErrorSink sink_;
  ErrorSink* outer_ = nullptr;
};

std::string describe_error(const XErrorEvent& e) {
  static constexpr const char* kNames[] = {nullptr,     "BadRequest", "BadValue",         "BadWindow", "BadPixmap",
                                           "BadAtom",   "BadCursor",  "BadFont",          "BadMatch",  "BadDrawable",
                                           "BadAccess", "BadAlloc",   "BadColor",         "BadGC",     "BadIDChoice",
                                           "BadName",   "BadLength",  "BadImplementation"};
  std::string name =
      e.error_code > 0 && e.error_code <= 17 ? kNames[e.error_code] : "error " + std::to_string(e.error_code);
  return name + " (request " + std::to_string(e.request_code) + "." + std::to_string(e.minor_code) + ")";
}

// ---------------------------------------------------------------------------
// Characters and virtual keys as keysyms.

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
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return NoSymbol;
  return 0x01000000 + c;
}

// The upper-case form clients give the character under Caps Lock, or the
// character itself when it has none.
char32_t caps_form(char32_t c) {
  if (c < 0x20 || c > 0x10FFFF) return c;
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
  if (key >= 'A' && key <= 'Z') return XK_a + (key - 'A');
  if (key >= '0' && key <= '9') return XK_0 + (key - '0');
  return NoSymbol;
}

// Whether two windows certainly come from different X connections. An X
// connection creates its resources under an id base of its own; the bits
// below the base (the resource mask) number them, and the protocol gives
// every connection at least 18 of them. Ids that differ above those 18 bits
// are taken as different connections: for the rare connection that has
// used more than 2^18 ids, that only costs waiting for a ping.
bool created_by_other_connections(Window a, Window b) {
  constexpr unsigned kLeastMaskBits = 18;
  return (a >> kLeastMaskBits) != (b >> kLeastMaskBits);
}

std::string code_point_text(char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

// ---------------------------------------------------------------------------

class X11Keyboard final : public Keyboard {
 public:
  X11Keyboard(Display* display, int xkb_event_base, const X11KeyboardOptions& options)
      : display_(display), xkb_event_base_(xkb_event_base), options_(options) {}

  ~X11Keyboard() override;

  // Reads the keymap and the keyboard state, finds the spare keycodes and
  // starts the restoring thread.
  Result<void> start();

  Result<void> tap_key(VirtualKey key, std::string_view context) override { return send_keys({key}, context); }
  Result<void> send_keys(const std::vector<VirtualKey>& keys, std::string_view context) override;
  Result<void> type_character(char32_t character) override;
  void expect_text(std::u32string_view upcoming) override;

 private:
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

  struct Stroke {
    KeyCode code = 0;
    bool shift = false;
    int slot = -1;  // index of the spare slot used, or -1
  };

  enum class PingSupport { Unknown, Answers, Silent };

  // Call frame: drains events, runs the body, releases whatever is still
  // pressed, flushes, and turns X errors into a synthesis error.
  template <class Body>
  Result<void> run_call(std::string_view context, Body&& body);

  void drain_events();
  void handle_event(XEvent& event);
  void refresh_keymap();
  void rebuild_index();
  void scan_spare_keycodes();

  KeySym keysym_at(KeyCode code, unsigned mods) const;
  int key_group(KeyCode code) const;
  std::optional<Stroke> stroke_on(KeyCode code, KeySym sym, char32_t character) const;
  std::optional<Stroke> keymap_stroke(KeySym sym, char32_t character) const;
  std::optional<KeyCode> keymap_key(KeySym sym) const;
  std::optional<Stroke> spare_stroke(KeySym sym, char32_t character, std::string& failure);
  int find_reusable_slot();
  int acquire_slot(std::string& failure);
  bool slot_is_safe(const Slot& slot, Clock::time_point now) const;
  Clock::duration unconfirmed_margin() const;
  void bind_slot(Slot& slot, KeySym lower, KeySym upper);
  void unbind_slots(const std::vector<int>& indices);
  void touch(int slot_index);
  void note_event(KeyCode code);
  void follow_hint(char32_t character);
  void bind_upcoming();

  bool press(KeyCode code, bool down);
  void release_all();

  Window resolve_ping_target();
  bool speaks_ping(Window window);
  void find_side_windows(Window target);
  bool confirm_change(std::uint64_t change);
  bool confirm_binding(int slot_index, std::string& failure);
  void ping_side_windows(std::uint64_t change);
  unsigned long send_ping(Window window);
  void maybe_ping(std::uint64_t cover);
  void wait_for_events(Clock::time_point deadline);
  void settle_ack_state(Clock::time_point now);

  void restorer_loop();
  bool restore_idle_slots(bool force);

  Display* display_;
  int xkb_event_base_;
  X11KeyboardOptions options_;
  std::mutex mutex_;

  XkbDescPtr xkb_ = nullptr;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  Window root_ = 0;
  Atom wm_protocols_ = 0;
  Atom net_wm_ping_ = 0;
  KeyCode shift_code_ = 0;
  unsigned locked_mods_ = 0;
  unsigned latched_mods_ = 0;
  int group_ = 0;
  bool dead_ = false;
  bool keymap_stale_ = false;

  std::unordered_map<KeySym, std::vector<KeyCode>> index_;  // keymap keysyms at level 1 and 2
  std::vector<Slot> slots_;
  std::vector<bool> is_pool_;              // by keycode
  std::vector<int> slot_of_code_;          // by keycode, -1 outside the pool
  std::unordered_map<KeySym, int> bound_;  // keysym -> slot
  std::uint64_t stamp_ = 0;
  std::u32string expected_;        // the hint of expect_text
  std::size_t expected_next_ = 0;  // the character expected next

  // Event sequence and its confirmation by the focused window.
  std::uint64_t sequence_ = 0;            // key events sent so far
  std::vector<KeyCode> pressed_;          // pressed in the running call
  std::uint64_t acked_ = 0;               // events up to here are confirmed (or aged out)
  std::uint64_t focus_change_event_ = 0;  // last event before the focus last moved
  Clock::time_point focus_change_time_{};
  std::uint64_t acked_after_change_ = 0;  // confirmed events after that
  bool unconfirmed_before_change_ = false;

  struct Ping {
    unsigned long token;
    std::uint64_t event;  // the last event sent before the ping
    Clock::time_point sent;
  };
  // Other X connections of the focused window's client (see
  // find_side_windows), with the last keymap change each has confirmed.
  struct SideWindow {
    Window window;
    std::deque<Ping> pings;  // `event` holds the keymap change pinged for
    std::uint64_t confirmed;
  };
  std::vector<SideWindow> side_windows_;
  std::uint64_t map_change_ = 0;        // keymap changes made so far
  std::uint64_t confirmed_change_ = 0;  // every side window has seen the changes up to here
  Atom net_wm_pid_ = 0;
  Atom wm_client_machine_ = 0;

  Window focus_window_ = 0;  // cached focus window and the window pinged for it
  Window ping_target_ = 0;
  PingSupport ping_support_ = PingSupport::Unknown;
  std::deque<Ping> pings_;  // unanswered, oldest first
  unsigned long ping_token_ = 0;
  Clock::time_point last_ping_{};
  bool spare_used_since_ping_ = false;

  // Restoring the spare keycodes when idle.
  Clock::time_point last_call_ = Clock::now();
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread restorer_;
};

// ---------------------------------------------------------------------------
// Keymap

void X11Keyboard::refresh_keymap() {
  constexpr unsigned kParts = XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask | XkbExplicitComponentsMask;
  if (!xkb_) {
    xkb_ = XkbGetMap(display_, kParts, XkbUseCoreKbd);
  } else {
    XkbGetUpdatedMap(display_, kParts, xkb_);
  }
  keymap_stale_ = false;
  if (!xkb_) return;
  min_keycode_ = xkb_->min_key_code;
  max_keycode_ = xkb_->max_key_code;
  scan_spare_keycodes();
  rebuild_index();
}

void X11Keyboard::scan_spare_keycodes() {
  // Keep the slots whose keycode is still empty or still holds our binding;
  // add every other empty keycode.
  std::vector<Slot> kept;
  std::unordered_map<KeyCode, Slot> old;
  for (auto& slot : slots_) old[slot.code] = slot;
  is_pool_.assign(256, false);
  slot_of_code_.assign(256, -1);
  bound_.clear();
  for (int code = min_keycode_; code <= max_keycode_; ++code) {
    const int groups = XkbKeyNumGroups(xkb_, code);
    const int width = XkbKeyGroupsWidth(xkb_, code);
    bool empty = true;
    for (int g = 0; g < groups && empty; ++g) {
      for (int level = 0; level < width; ++level) {
        if (XkbKeySymEntry(xkb_, code, level, g) != NoSymbol) {
          empty = false;
          break;
        }
      }
    }
    auto found = old.find(static_cast<KeyCode>(code));
    if (found != old.end()) {
      Slot slot = found->second;
      slot.pinned = false;
      const KeySym now = groups > 0 ? XkbKeySymEntry(xkb_, code, 0, 0) : NoSymbol;
      if (empty) {
        slot.sym = NoSymbol;
      } else if (slot.sym == NoSymbol || now != slot.sym) {
        continue;  // someone else took it
      }
      kept.push_back(slot);
    } else if (empty) {
      Slot slot;
      slot.code = static_cast<KeyCode>(code);
      slot.original_explicit = xkb_->server ? xkb_->server->c_explicit[code] : 0;
      kept.push_back(slot);
    }
  }
  slots_ = std::move(kept);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    is_pool_[slots_[i].code] = true;
    slot_of_code_[slots_[i].code] = static_cast<int>(i);
    if (slots_[i].sym != NoSymbol) bound_[slots_[i].sym] = static_cast<int>(i);
  }
}

int X11Keyboard::key_group(KeyCode code) const {
  const int groups = XkbKeyNumGroups(xkb_, code);
  if (groups <= 0) return -1;
  int group = group_;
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
KeySym X11Keyboard::keysym_at(KeyCode code, unsigned mods) const {
  const int group = key_group(code);
  if (group < 0) return NoSymbol;
  XkbKeyTypePtr type = XkbKeyKeyType(xkb_, code, group);
  int level = 0;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& entry = type->map[i];
    if (entry.active && (mods & type->mods.mask) == entry.mods.mask) {
      level = entry.level;
      break;
    }
  }
  if (level >= XkbKeyGroupsWidth(xkb_, code)) return NoSymbol;
  return XkbKeySymEntry(xkb_, code, level, group);
}

void X11Keyboard::rebuild_index() {
  index_.clear();
  shift_code_ = 0;
  std::vector<std::pair<KeySym, KeyCode>> second_level;
  for (int code = min_keycode_; code <= max_keycode_; ++code) {
    if (is_pool_[code]) continue;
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
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  // The Shift key: Shift_L (else Shift_R) bound to the Shift modifier.
  for (KeySym sym : {KeySym(XK_Shift_L), KeySym(XK_Shift_R)}) {
    auto found = index_.find(sym);
    if (found == index_.end()) continue;
    for (KeyCode code : found->second) {
      if (xkb_->map->modmap && (xkb_->map->modmap[code] & ShiftMask)) {
        shift_code_ = code;
        break;
      }
    }
    if (shift_code_) break;
  }
}

// How to get `sym` (for `character`) from the key under the current locked
// and latched modifiers: with or without Shift. A level that Caps Lock did not
// choose is refused for a character that clients would upper-case.
std::optional<X11Keyboard::Stroke> X11Keyboard::stroke_on(KeyCode code, KeySym sym, char32_t character) const {
  const unsigned ambient = locked_mods_ | latched_mods_;
  const bool caps_sensitive = caps_form(character) != character;
  for (bool shift : {false, true}) {
    if (shift && !shift_code_) continue;
    const unsigned mods = ambient | (shift ? ShiftMask : 0);
    if (keysym_at(code, mods) != sym) continue;
    if ((mods & LockMask) && caps_sensitive) {
      XkbKeyTypePtr type = XkbKeyKeyType(xkb_, code, key_group(code));
      if (!(type->mods.mask & LockMask) || keysym_at(code, mods & ~LockMask) == sym) continue;
    }
    return Stroke{code, shift, -1};
  }
  return std::nullopt;
}

std::optional<X11Keyboard::Stroke> X11Keyboard::keymap_stroke(KeySym sym, char32_t character) const {
  auto found = index_.find(sym);
  if (found == index_.end()) return std::nullopt;
  for (KeyCode code : found->second) {
    if (auto stroke = stroke_on(code, sym, character)) return stroke;
  }
  return std::nullopt;
}

std::optional<KeyCode> X11Keyboard::keymap_key(KeySym sym) const {
  auto found = index_.find(sym);
  if (found != index_.end() && !found->second.empty()) return found->second.front();
  // Another group of the keymap (shortcuts work across groups).
  for (int code = min_keycode_; code <= max_keycode_; ++code) {
    if (is_pool_[code]) continue;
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

// ---------------------------------------------------------------------------
// Spare keycodes

Clock::duration X11Keyboard::unconfirmed_margin() const {
  // A window that speaks the ping protocol is waited for (its first answer
  // too); the margin is for the others.
  return ping_support_ == PingSupport::Silent ? Clock::duration(options_.reuse_margin)
                                              : Clock::duration(options_.confirm_timeout);
}

bool X11Keyboard::slot_is_safe(const Slot& slot, Clock::time_point now) const {
  if (slot.pinned) return false;
  if (slot.last_event == 0 || slot.last_event <= acked_) return true;
  if (slot.last_event > focus_change_event_ && slot.last_event <= acked_after_change_) return true;
  return now - slot.last_time >= unconfirmed_margin();
}

int X11Keyboard::find_reusable_slot() {
  const auto now = Clock::now();
  int best = -1;
  for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
    const Slot& slot = slots_[i];
    if (!slot_is_safe(slot, now)) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    const Slot& current = slots_[best];
    // Empty keycodes first, then the least recently used.
    const bool empty = slot.sym == NoSymbol;
    const bool current_empty = current.sym == NoSymbol;
    if (empty != current_empty ? empty : slot.stamp < current.stamp) best = i;
  }
  return best;
}

int X11Keyboard::acquire_slot(std::string& failure) {
  if (slots_.empty()) {
    failure = "no spare keycode in the keymap";
    return -1;
  }
  for (;;) {
    int index = find_reusable_slot();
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
    if (!any_unpinned) {
      failure = "too many keys for the spare keycodes";
      return -1;
    }
    std::uint64_t needed = 0;  // the oldest use among the candidates
    for (const Slot& slot : slots_) {
      if (!slot.pinned && slot.last_time == oldest) needed = std::max(needed, slot.last_event);
    }
    maybe_ping(needed);
    auto deadline = oldest + unconfirmed_margin();
    if (!pings_.empty()) deadline = std::min(deadline, pings_.back().sent + milliseconds(250));
    wait_for_events(deadline);
    if (dead_) {
      failure = "lost the connection to the X display";
      return -1;
    }
  }
}

void X11Keyboard::bind_slot(Slot& slot, KeySym lower, KeySym upper) {
  const bool alphabetic = upper != lower;
  XkbMapChangesRec changes{};
  int types[XkbNumKbdGroups] = {alphabetic ? XkbAlphabeticIndex : XkbTwoLevelIndex, 0, 0, 0};
  XkbChangeTypesOfKey(xkb_, slot.code, 1, XkbGroup1Mask, types, &changes);
  KeySym* syms = XkbResizeKeySyms(xkb_, slot.code, 2);
  syms[0] = lower;
  syms[1] = upper;
  xkb_->server->c_explicit[slot.code] = slot.original_explicit | XkbExplicitKeyType1Mask;
  changes.changed |= XkbKeySymsMask | XkbExplicitComponentsMask;
  changes.first_key_sym = slot.code;
  changes.num_key_syms = 1;
  changes.first_key_explicit = slot.code;
  changes.num_key_explicit = 1;
  XkbChangeMap(display_, xkb_, &changes);
  if (slot.sym != NoSymbol) bound_.erase(slot.sym);
  slot.sym = lower;
  slot.change = ++map_change_;
  bound_[lower] = static_cast<int>(&slot - slots_.data());
}

void X11Keyboard::unbind_slots(const std::vector<int>& indices) {
  for (int index : indices) {
    Slot& slot = slots_[index];
    if (slot.sym == NoSymbol) continue;
    XkbMapChangesRec changes{};
    int types[XkbNumKbdGroups] = {XkbOneLevelIndex, 0, 0, 0};
    XkbChangeTypesOfKey(xkb_, slot.code, 0, XkbGroup1Mask, types, &changes);
    XkbResizeKeySyms(xkb_, slot.code, 0);
    XkbSymMapRec& map = xkb_->map->key_sym_map[slot.code];
    map.group_info = XkbSetNumGroups(0, 0);
    map.width = 0;
    std::fill(std::begin(map.kt_index), std::end(map.kt_index), XkbOneLevelIndex);
    xkb_->server->c_explicit[slot.code] = slot.original_explicit;
    changes.changed = XkbKeySymsMask | XkbExplicitComponentsMask;
    changes.first_key_sym = slot.code;
    changes.num_key_syms = 1;
    changes.first_key_explicit = slot.code;
    changes.num_key_explicit = 1;
    XkbChangeMap(display_, xkb_, &changes);
    bound_.erase(slot.sym);
    slot.sym = NoSymbol;
  }
}

std::optional<X11Keyboard::Stroke> X11Keyboard::spare_stroke(KeySym sym, char32_t character, std::string& failure) {
  const char32_t upper_character = caps_form(character);
  const bool alphabetic = upper_character != character;
  int index;
  auto found = bound_.find(sym);
  if (found != bound_.end()) {
    index = found->second;
  } else {
    index = acquire_slot(failure);
    if (index < 0) return std::nullopt;
    KeySym upper = alphabetic ? keysym_for_character(upper_character) : sym;
    if (upper == NoSymbol) upper = sym;
    bind_slot(slots_[index], sym, upper);
  }
  Slot& slot = slots_[index];
  slot.pinned = true;
  // The lower case of an ALPHABETIC key is level 1: without modifiers, or
  // with Shift while Lock is on. Unusual locked modifiers may leave no way;
  // the key is pressed as it is then.
  Stroke stroke = stroke_on(slot.code, sym, character).value_or(Stroke{slot.code, false, -1});
  stroke.slot = index;
  return stroke;
}

// Moves the slot to the front of the LRU order.
void X11Keyboard::touch(int slot_index) { slots_[slot_index].stamp = ++stamp_; }

// Counts an event sent for `code`; a spare keycode remembers it as its last
// use.
void X11Keyboard::note_event(KeyCode code) {
  ++sequence_;
  const int slot = slot_of_code_[code];
  if (slot < 0) return;
  slots_[slot].last_event = sequence_;
  slots_[slot].last_time = Clock::now();
  spare_used_since_ping_ = true;
}

// ---------------------------------------------------------------------------
// Events, pings and waiting

void X11Keyboard::drain_events() {
  while (!dead_ && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    handle_event(event);
  }
  if (t_sink && t_sink->connection_lost) dead_ = true;
  if (keymap_stale_ && !dead_) refresh_keymap();
}

void X11Keyboard::handle_event(XEvent& event) {
  if (event.type == ClientMessage) {
    const XClientMessageEvent& message = event.xclient;
    if (message.message_type != wm_protocols_ || static_cast<Atom>(message.data.l[0]) != net_wm_ping_) return;
    const auto token = static_cast<unsigned long>(message.data.l[1]) & 0xFFFFFFFFUL;
    for (SideWindow& side : side_windows_) {
      auto answered =
          std::find_if(side.pings.begin(), side.pings.end(), [&](const Ping& p) { return p.token == token; });
      if (answered == side.pings.end()) continue;
      side.confirmed = std::max(side.confirmed, answered->event);
      side.pings.erase(side.pings.begin(), std::next(answered));
      return;
    }
    auto answered = std::find_if(pings_.begin(), pings_.end(), [&](const Ping& p) { return p.token == token; });
    if (answered == pings_.end()) return;  // not ours, or superseded
    // The window has read every event sent before this ping (and the older
    // pings are answered implicitly).
    const std::uint64_t event = answered->event;
    pings_.erase(pings_.begin(), std::next(answered));
    ping_support_ = PingSupport::Answers;
    acked_after_change_ = std::max(acked_after_change_, event);
    if (!unconfirmed_before_change_) acked_ = std::max(acked_, event);
    return;
  }
  if (event.type == DestroyNotify) {
    std::erase_if(side_windows_, [&](const SideWindow& side) { return side.window == event.xdestroywindow.window; });
    return;
  }
  if (event.type == MappingNotify) {
    XRefreshKeyboardMapping(&event.xmapping);
    return;
  }
  if (event.type != xkb_event_base_) return;
  const XkbEvent& xkb_event = reinterpret_cast<const XkbEvent&>(event);
  switch (xkb_event.any.xkb_type) {
    case XkbStateNotify: {
      const int group = xkb_event.state.group;
      locked_mods_ = xkb_event.state.locked_mods;
      latched_mods_ = xkb_event.state.latched_mods;
      if (group != group_) {
        group_ = group;
        rebuild_index();
      }
      break;
    }
    case XkbNewKeyboardNotify: keymap_stale_ = true; break;
    case XkbMapNotify: {
      // Our own changes touch pool keycodes only; anything else is the
      // user's keymap changing.
      const XkbMapNotifyEvent& map = xkb_event.map;
      auto outside = [&](int first, int count) {
        for (int code = first; code < first + count; ++code) {
          if (code < 0 || code > 255 || !is_pool_[code]) return true;
        }
        return false;
      };
      constexpr unsigned kOurs =
          XkbKeySymsMask | XkbExplicitComponentsMask | XkbKeyActionsMask | XkbKeyBehaviorsMask | XkbVirtualModMapMask;
      if ((map.changed & ~kOurs) || outside(map.first_key_sym, map.num_key_syms) ||
          outside(map.first_key_act, map.num_key_acts) || outside(map.first_key_behavior, map.num_key_behaviors) ||
          outside(map.first_key_explicit, map.num_key_explicit) ||
          outside(map.first_vmodmap_key, map.num_vmodmap_keys)) {
        keymap_stale_ = true;
      }
      break;
    }
    default: break;
  }
}

void X11Keyboard::wait_for_events(Clock::time_point deadline) {
  XFlush(display_);
  drain_events();
  const auto now = Clock::now();
  if (now >= deadline) return;
  auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1;
  pollfd fd{ConnectionNumber(display_), POLLIN, 0};
  ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
  drain_events();
  settle_ack_state(Clock::now());
}

// Events sent before the focus moved can no longer be confirmed by a ping:
// once they are older than the margin, they count as processed.
void X11Keyboard::settle_ack_state(Clock::time_point now) {
  if (unconfirmed_before_change_ && now - focus_change_time_ >= Clock::duration(options_.reuse_margin)) {
    unconfirmed_before_change_ = false;
    acked_ = std::max({acked_, focus_change_event_, acked_after_change_});
  }
  if (!pings_.empty() && now - pings_.front().sent >= Clock::duration(options_.confirm_timeout)) {
    // The window stopped answering: treat it like one that never did.
    ping_support_ = PingSupport::Silent;
    pings_.clear();
  }
}

Window X11Keyboard::resolve_ping_target() {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  if (focus == PointerRoot) {
    Window root_return = None, child = None;
    int x, y, wx, wy;
    unsigned mask;
    if (!XQueryPointer(display_, root_, &root_return, &child, &x, &y, &wx, &wy, &mask)) return None;
    focus = child;
  }
  if (focus == None || focus == root_) return None;
  if (focus == focus_window_) return ping_target_;
  // The top-level window holding the focus that speaks _NET_WM_PING.
  Window target = None;
  for (Window window = focus; window != None && window != root_;) {
    if (speaks_ping(window)) {
      target = window;
      break;
    }
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root_return, &parent, &children, &count)) break;
    if (children) XFree(children);
    window = parent;
  }
  if (target == None) {
    // A window manager's frame: look one level down for the client.
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, focus, &root_return, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && target == None; ++i) {
        if (speaks_ping(children[i])) target = children[i];
      }
      if (children) XFree(children);
    }
  }
  if (focus_window_ != 0 && target != ping_target_) {
    // Events sent so far went to another window.
    focus_change_event_ = sequence_;
    focus_change_time_ = Clock::now();
    acked_after_change_ = sequence_;
    unconfirmed_before_change_ = acked_ < sequence_;
    pings_.clear();
    ping_support_ = PingSupport::Unknown;
  }
  if (focus_window_ == 0 || target != ping_target_) find_side_windows(target);
  focus_window_ = focus;
  ping_target_ = target;
  return target;
}

bool X11Keyboard::speaks_ping(Window window) {
  Atom* protocols = nullptr;
  int count = 0;
  bool found = false;
  if (XGetWMProtocols(display_, window, &protocols, &count)) {
    for (int i = 0; i < count; ++i) found = found || protocols[i] == net_wm_ping_;
    XFree(protocols);
  }
  return found;
}

// Finds the side windows of the ping target: the ping-speaking top-level
// windows of the same process (same _NET_WM_PID and WM_CLIENT_MACHINE) that
// another X connection created. In Chromium, the one of its GTK connection:
// GTK answers its ping only after reading every event that came before, so
// also the notification of a keymap change, and from then on GTK's keymap
// has the change. Chromium's own window cannot tell that: Chromium may handle
// key events before GTK has read the notification, and GTK then gives them
// the keycode's previous character.
void X11Keyboard::find_side_windows(Window target) {
  side_windows_.clear();
  confirmed_change_ = 0;
  if (target == None) return;
  auto pid_of = [&](Window window) -> std::optional<unsigned long> {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> pid;
    if (XGetWindowProperty(display_, window, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        type == XA_CARDINAL && format == 32 && count == 1) {
      pid = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return pid;
  };
  auto machine_of = [&](Window window) {
    std::string machine;
    XTextProperty text{};
    if (XGetTextProperty(display_, window, &text, wm_client_machine_)) {
      if (text.value && text.format == 8) machine.assign(reinterpret_cast<char*>(text.value), text.nitems);
      if (text.value) XFree(text.value);
    }
    return machine;
  };
  const auto pid = pid_of(target);
  if (!pid) return;
  const std::string machine = machine_of(target);
  Window root_return = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, root_, &root_return, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    const Window window = children[i];
    if (!created_by_other_connections(window, target)) continue;
    if (pid_of(window) != pid || machine_of(window) != machine || !speaks_ping(window)) continue;
    side_windows_.push_back(SideWindow{window, {}, 0});
  }
  if (children) XFree(children);
}

// Makes sure that the binding of the slot can be used (see
// find_side_windows).
bool X11Keyboard::confirm_binding(int slot_index, std::string& failure) {
  const std::uint64_t change = slots_[slot_index].change;
  if (change <= confirmed_change_ || confirm_change(change)) return true;
  failure = "lost the connection to the X display";
  return false;
}

// Waits until every side window has seen the keymap change `change` (and
// all before it). A side window that does not answer within the
// confirmation timeout is no longer waited for.
bool X11Keyboard::confirm_change(std::uint64_t change) {
  resolve_ping_target();  // the focus may have moved to another client
  const auto start = Clock::now();
  for (;;) {
    std::uint64_t confirmed = map_change_;
    for (const SideWindow& side : side_windows_) confirmed = std::min(confirmed, side.confirmed);
    if (confirmed >= change) {
      confirmed_change_ = std::max(confirmed_change_, confirmed);
      return true;
    }
    ping_side_windows(change);
    const auto now = Clock::now();
    if (now - start >= Clock::duration(options_.confirm_timeout)) {
      std::erase_if(side_windows_, [&](const SideWindow& side) { return side.confirmed < change; });
      return true;
    }
    wait_for_events(std::min(start + Clock::duration(options_.confirm_timeout), now + milliseconds(250)));
    if (dead_) return false;
  }
}

// Pings the side windows that have neither confirmed the keymap change
// `change` nor been pinged for it since.
void X11Keyboard::ping_side_windows(std::uint64_t change) {
  for (SideWindow& side : side_windows_) {
    if (side.confirmed >= change || (!side.pings.empty() && side.pings.back().event >= change)) continue;
    side.pings.push_back(Ping{send_ping(side.window), map_change_, Clock::now()});
    if (side.pings.size() > 64) side.pings.pop_front();
  }
}

// Sends the window a _NET_WM_PING; returns its token.
unsigned long X11Keyboard::send_ping(Window window) {
  ping_token_ = (ping_token_ + 1) & 0xFFFFFFFFUL;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = wm_protocols_;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(net_wm_ping_);
  event.xclient.data.l[1] = static_cast<long>(ping_token_);
  event.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(display_, window, False, NoEventMask, &event);
  return ping_token_;
}

// Sends a ping after the events sent so far when one is needed to confirm
// the events up to `cover` and no recent ping does that already.
void X11Keyboard::maybe_ping(std::uint64_t cover) {
  if (cover == 0 || cover <= acked_) return;
  const auto now = Clock::now();
  constexpr auto kResend = milliseconds(250);
  if (!pings_.empty() && pings_.back().event >= cover && now - pings_.back().sent < kResend) return;
  if (ping_support_ == PingSupport::Silent && now - last_ping_ < Clock::duration(options_.confirm_timeout)) return;
  const Window target = resolve_ping_target();
  last_ping_ = now;
  if (target == None) {
    ping_support_ = PingSupport::Silent;
    return;
  }
  pings_.push_back(Ping{send_ping(target), sequence_, now});
  if (pings_.size() > 64) pings_.pop_front();
  spare_used_since_ping_ = false;
}

// ---------------------------------------------------------------------------
// Calls

bool X11Keyboard::press(KeyCode code, bool down) {
  if (!XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime)) return false;
  note_event(code);
  if (down) {
    pressed_.push_back(code);
  } else {
    auto found = std::find(pressed_.rbegin(), pressed_.rend(), code);
    if (found != pressed_.rend()) pressed_.erase(std::next(found).base());
  }
  return true;
}

void X11Keyboard::release_all() {
  while (!pressed_.empty()) {
    const KeyCode code = pressed_.back();
    pressed_.pop_back();
    if (XTestFakeKeyEvent(display_, code, False, CurrentTime)) note_event(code);
  }
}

template <class Body>
Result<void> X11Keyboard::run_call(std::string_view context, Body&& body) {
  std::lock_guard lock(mutex_);
  ErrorScope scope(display_);
  if (dead_) return x11_failure(context, "lost the connection to the X display");
  drain_events();
  settle_ack_state(Clock::now());
  pressed_.clear();
  std::string failure;
  bool changed_keymap = false;
  const bool ok = !dead_ && body(failure, changed_keymap);
  release_all();  // nothing stays pressed, also after a failure
  for (Slot& slot : slots_) slot.pinned = false;
  // Keep one ping on its way while spare keycodes are in use, so that
  // confirmations arrive before the keycodes are needed again.
  if (spare_used_since_ping_ && pings_.empty()) maybe_ping(sequence_);
  // Keymap changes are synchronised so their errors belong to this call.
  if (changed_keymap) {
    XSync(display_, False);
  } else {
    XFlush(display_);
  }
  last_call_ = Clock::now();
  if (changed_keymap) wake_.notify_all();  // the restorer has keycodes to watch
  if (scope.sink().connection_lost) dead_ = true;
  if (dead_) return x11_failure(context, "lost the connection to the X display");
  if (!ok) return x11_failure(context, failure.empty() ? "XTestFakeKeyEvent failed" : failure);
  for (const XErrorEvent& error : scope.sink().errors) {
    // Errors of the focus look-up and of pings (a window that went away)
    // are not the call's failure.
    if (error.request_code == X_GetInputFocus || error.request_code == X_QueryTree ||
        error.request_code == X_GetProperty || error.request_code == X_SendEvent ||
        error.request_code == X_QueryPointer) {
      continue;
    }
    return x11_failure(context, describe_error(error));
  }
  return success();
}

Result<void> X11Keyboard::type_character(char32_t character) {
  const KeySym sym = keysym_for_character(character);
  if (sym == NoSymbol) {
    return x11_failure(kTextContext, "no keysym for " + code_point_text(character));
  }
  return run_call(kTextContext, [&](std::string& failure, bool& changed_keymap) {
    follow_hint(character);
    std::optional<Stroke> stroke = keymap_stroke(sym, character);
    if (!stroke) {
      const bool was_bound = bound_.count(sym) != 0;
      stroke = spare_stroke(sym, character, failure);
      if (!stroke) return false;
      changed_keymap = !was_bound;
      if (changed_keymap) bind_upcoming();
    }
    if (stroke->slot >= 0 && !confirm_binding(stroke->slot, failure)) return false;
    if (stroke->shift && !press(shift_code_, true)) return false;
    if (!press(stroke->code, true) || !press(stroke->code, false)) return false;
    if (stroke->shift && !press(shift_code_, false)) return false;
    if (stroke->slot >= 0) touch(stroke->slot);
    return true;
  });
}

void X11Keyboard::expect_text(std::u32string_view upcoming) {
  std::lock_guard lock(mutex_);
  expected_.assign(upcoming.begin(), upcoming.end());
  expected_next_ = 0;
}

// Moves past `character` in the hint; a character the hint does not have a
// little further on ends the hint.
void X11Keyboard::follow_hint(char32_t character) {
  constexpr std::size_t kLookAhead = 4;
  for (std::size_t i = expected_next_; i < expected_.size() && i < expected_next_ + kLookAhead; ++i) {
    if (expected_[i] == character) {
      expected_next_ = i + 1;
      return;
    }
  }
  expected_.clear();
  expected_next_ = 0;
}

// Binds the characters the hint announces next, as far as keycodes are free
// without waiting, so that the window fetches the keymap once for all of
// them. Keycodes holding characters announced soon are kept.
void X11Keyboard::bind_upcoming() {
  constexpr std::size_t kHorizon = 256;  // characters looked at
  std::vector<std::pair<KeySym, char32_t>> wanted;
  std::size_t spare_chars = 0;
  const std::size_t end = std::min(expected_.size(), expected_next_ + kHorizon);
  for (std::size_t i = expected_next_; i < end && spare_chars + 1 < slots_.size(); ++i) {
    const char32_t c = expected_[i];
    const KeySym sym = keysym_for_character(c);
    if (sym == NoSymbol || keymap_stroke(sym, c)) continue;
    auto found = bound_.find(sym);
    if (found != bound_.end()) {
      if (!slots_[found->second].pinned) ++spare_chars;
      slots_[found->second].pinned = true;
      continue;
    }
    if (std::none_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == sym; })) {
      wanted.emplace_back(sym, c);
      ++spare_chars;
    }
  }
  for (const auto& [sym, c] : wanted) {
    const int index = find_reusable_slot();
    if (index < 0) break;
    const char32_t upper_character = caps_form(c);
    KeySym upper = upper_character != c ? keysym_for_character(upper_character) : sym;
    if (upper == NoSymbol) upper = sym;
    bind_slot(slots_[index], sym, upper);
    slots_[index].stamp = ++stamp_;
    slots_[index].pinned = true;
  }
}

Result<void> X11Keyboard::send_keys(const std::vector<VirtualKey>& keys, std::string_view context) {
  return run_call(context, [&](std::string& failure, bool& changed_keymap) {
    // Find (or bind) every key first, then press them in order and release
    // them in reverse order.
    std::vector<Stroke> strokes;
    for (VirtualKey key : keys) {
      const KeySym sym = keysym_for_virtual_key(key);
      if (sym == NoSymbol) {
        failure = "no keysym for virtual key " + std::to_string(key);
        return false;
      }
      if (auto code = keymap_key(sym)) {
        strokes.push_back(Stroke{*code, false, -1});
        continue;
      }
      const bool was_bound = bound_.count(sym) != 0;
      int index;
      if (was_bound) {
        index = bound_[sym];
      } else {
        index = acquire_slot(failure);
        if (index < 0) return false;
        bind_slot(slots_[index], sym, sym);
        changed_keymap = true;
      }
      slots_[index].pinned = true;
      strokes.push_back(Stroke{slots_[index].code, false, index});
    }
    for (const Stroke& stroke : strokes) {
      if (stroke.slot >= 0 && !confirm_binding(stroke.slot, failure)) return false;
    }
    for (const Stroke& stroke : strokes) {
      if (!press(stroke.code, true)) return false;
    }
    for (auto it = strokes.rbegin(); it != strokes.rend(); ++it) {
      if (!press(it->code, false)) return false;
    }
    for (const Stroke& stroke : strokes) {
      if (stroke.slot >= 0) touch(stroke.slot);
    }
    return true;
  });
}

// ---------------------------------------------------------------------------
// Restoring the keymap

// Gives every bound spare keycode back when it is safe to; returns true when
// none is left bound. With `force`, waits (up to the confirmation timeout)
// for the focused window and then gives back all of them.
bool X11Keyboard::restore_idle_slots(bool force) {
  const auto give_up =
      Clock::now() + Clock::duration(options_.confirm_timeout) + Clock::duration(options_.reuse_margin);
  for (;;) {
    drain_events();
    const auto now = Clock::now();
    settle_ack_state(now);
    std::vector<int> safe, waiting;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
      if (slots_[i].sym == NoSymbol) continue;
      (slot_is_safe(slots_[i], now) ? safe : waiting).push_back(i);
    }
    if (force && now >= give_up) {
      safe.insert(safe.end(), waiting.begin(), waiting.end());
      waiting.clear();
    }
    if (!safe.empty()) {
      unbind_slots(safe);
      XSync(display_, False);
    }
    if (waiting.empty() || dead_) return true;
    std::uint64_t newest = 0;
    for (int i : waiting) newest = std::max(newest, slots_[i].last_event);
    maybe_ping(newest);
    if (!force) {
      XFlush(display_);
      return false;
    }
    wait_for_events(std::min(give_up, now + milliseconds(50)));
  }
}

void X11Keyboard::restorer_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    bool any_bound = false;
    for (const Slot& slot : slots_) any_bound = any_bound || slot.sym != NoSymbol;
    if (!any_bound || dead_) {
      wake_.wait(lock);
      continue;
    }
    const auto due = last_call_ + options_.restore_after;
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    bool done;
    {
      ErrorScope scope(display_);
      done = restore_idle_slots(false);
      if (scope.sink().connection_lost) dead_ = true;
    }
    if (!done) wake_.wait_for(lock, milliseconds(20));
  }
}

X11Keyboard::~X11Keyboard() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (restorer_.joinable()) restorer_.join();
  {
    std::lock_guard lock(mutex_);
    ErrorScope scope(display_);
    if (!dead_ && xkb_) {
      restore_idle_slots(true);
      XSync(display_, False);
    }
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    xkb_ = nullptr;
    XCloseDisplay(display_);
  }
}

Result<void> X11Keyboard::start() {
  std::lock_guard lock(mutex_);
  ErrorScope scope(display_);
  root_ = DefaultRootWindow(display_);
  wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
  net_wm_ping_ = XInternAtom(display_, "_NET_WM_PING", False);
  net_wm_pid_ = XInternAtom(display_, "_NET_WM_PID", False);
  wm_client_machine_ = XInternAtom(display_, "WM_CLIENT_MACHINE", False);
  // Ping answers are sent to the root window.
  XSelectInput(display_, root_, SubstructureNotifyMask);
  XkbSelectEvents(display_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask,
                  XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask);
  XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                        XkbModifierLockMask | XkbModifierLatchMask | XkbGroupStateMask);
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) {
    locked_mods_ = state.locked_mods;
    latched_mods_ = state.latched_mods;
    group_ = state.group;
  }
  refresh_keymap();
  XSync(display_, False);
  if (!xkb_ || !xkb_->map || !xkb_->server) return Error("failed to read the X keymap");
  if (!scope.sink().errors.empty()) {
    return Error("failed to read the X keymap: X11 error " + describe_error(scope.sink().errors.front()));
  }
  restorer_ = std::thread([this] { restorer_loop(); });
  return success();
}

}  // namespace

Result<std::unique_ptr<Keyboard>> create_x11_keyboard(std::string_view display_name) {
  return create_x11_keyboard(display_name, X11KeyboardOptions{});
}

Result<std::unique_ptr<Keyboard>> create_x11_keyboard(std::string_view display_name,
                                                      const X11KeyboardOptions& options) {
  XInitThreads();
  const std::string name(display_name);
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) {
    const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    return Error("failed to open the X display " + std::string(shown && *shown ? shown : "(DISPLAY is not set)"));
  }
  XSetIOErrorExitHandler(display, keep_process_alive, nullptr);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return Error("failed to use the X display: it has no XTEST extension");
  }
  int opcode = 0, xkb_event_base = 0, xkb_error_base = 0;
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &xkb_event_base, &xkb_error_base, &major, &minor)) {
    XCloseDisplay(display);
    return Error("failed to use the X display: it has no XKEYBOARD extension");
  }
  // XTest events must not be held back by a grab of another client.
  XTestGrabControl(display, True);
  auto keyboard = std::make_unique<X11Keyboard>(display, xkb_event_base, options);
  if (auto started = keyboard->start(); !started) return std::move(started).take_error();
  return std::unique_ptr<Keyboard>(std::move(keyboard));
}

}  // namespace quillbox
