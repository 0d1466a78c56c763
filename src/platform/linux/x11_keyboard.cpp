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
//   answer pings fall back to a time margin. When that window goes away or
//   the focus moves, its pings are dropped and the window that has the
//   focus now is pinged at once;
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
// Shift costs two more key events and a state notice to every client that
// follows the keyboard state. A shifted character that the hint has often is
// bound, for the time being, to an empty spare keycode at level 1 and typed
// there without Shift. Only an empty one: characters the keymap lacks have
// no other way, and they take such a keycode back like any other.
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
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "linux/handles.hpp"
#include "linux/ping_confirmation.hpp"
#include "linux/spare_keycodes.hpp"
#include "linux/x11_error_trap.hpp"
#include "linux/x11_keymap.hpp"

namespace quillbox {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kConnectionLost = "lost the connection to the X display";

// The keyboard interface's failure, naming the X11 error.
Error x11_failure(std::string_view context, std::string_view detail) {
  return synthesis_error(context, "X11 error " + std::string(detail));
}

// The toolkit's rule by the class a window gives in WM_CLASS: browsers of
// the Chromium family and Electron's own class use Blink's text fields.
// Other Electron programs name themselves and are taken as GTK.
BackspaceRule rule_for_window_class(std::string_view instance, std::string_view window_class) {
  constexpr std::string_view kChromiumFamily[] = {"chromium", "google-chrome", "microsoft-edge", "brave-browser",
                                                  "vivaldi",  "opera",         "yandex-browser", "electron"};
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  const std::string name = lower(window_class);
  for (std::string_view family : kChromiumFamily) {
    if (name.starts_with(family)) return BackspaceRule::Chromium;
  }
  // An installed web app: crx_ and its id.
  if (instance.starts_with("crx_")) return BackspaceRule::Chromium;
  return BackspaceRule::Gtk;
}

std::string code_point_text(char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

class X11Keyboard final : public Keyboard {
 public:
  X11Keyboard(UniqueDisplay display, int xkb_event_base, const X11KeyboardOptions& options)
      : display_(std::move(display)),
        xkb_event_base_(xkb_event_base),
        options_(options),
        confirmation_(display_.get(), options) {}

  ~X11Keyboard() override;
  X11Keyboard(const X11Keyboard&) = delete;
  X11Keyboard& operator=(const X11Keyboard&) = delete;

  // Reads the keymap and the keyboard state, finds the spare keycodes and
  // starts the restoring thread.
  Result<void> start();

  Result<void> tap_key(VirtualKey key, std::string_view context) override { return send_keys({key}, context); }
  Result<void> send_keys(const std::vector<VirtualKey>& keys, std::string_view context) override;
  Result<void> type_character(char32_t character) override;
  void expect_text(std::u32string_view upcoming) override;
  BackspaceRule backspace_rule() override;

 private:
  // Call frame: drains events, runs the body, releases whatever is still
  // pressed, flushes, and turns X errors into a synthesis error.
  template <class Body>
  Result<void> run_call(std::string_view context, Body&& body);

  void drain_events();
  void handle_event(XEvent& event);
  void refresh_keymap();
  bool wait_for_events(Clock::time_point deadline);

  // A spare keycode bound to the character: its own, or one bound now (with
  // `wait`, waiting for one to become free; without, only an empty one).
  std::optional<Stroke> spare_stroke(KeySym sym, char32_t character, bool wait, std::string& failure);
  void bind_slot(int index, KeySym sym, char32_t character);
  bool comes_often(char32_t character) const;
  bool confirm_binding(int slot_index, std::string& failure);
  void follow_hint(char32_t character);
  void bind_upcoming();

  bool press(KeyCode code, bool down);
  void note_event(KeyCode code);
  void release_all();

  void restorer_loop();
  bool restore_idle_slots(bool force);

  // The X error trap of whatever runs under the mutex: a call, the
  // restorer, the start or the end.
  class Trap {
   public:
    explicit Trap(X11Keyboard& keyboard) : keyboard_(keyboard), trap_(keyboard.display_.get()) {
      keyboard_.trap_ = &trap_;
    }
    ~Trap() { keyboard_.trap_ = nullptr; }
    Trap(const Trap&) = delete;
    Trap& operator=(const Trap&) = delete;
    X11ErrorTrap* operator->() { return &trap_; }

   private:
    X11Keyboard& keyboard_;
    X11ErrorTrap trap_;
  };

  UniqueDisplay display_;
  int xkb_event_base_;
  X11KeyboardOptions options_;
  std::mutex mutex_;
  X11ErrorTrap* trap_ = nullptr;
  const PingConfirmation::Wait wait_ = [this](Clock::time_point deadline) { return wait_for_events(deadline); };

  X11Keymap keymap_;
  SpareKeycodes spares_;
  PingConfirmation confirmation_;
  bool dead_ = false;

  std::vector<KeyCode> pressed_;                // pressed in the running call
  static constexpr std::size_t kHorizon = 256;  // characters of the hint looked at
  // A shifted character that comes this often in the horizon is worth a
  // spare keycode (a keymap change) of its own.
  static constexpr std::size_t kOften = 4;
  std::u32string expected_;        // the hint of expect_text
  std::size_t expected_next_ = 0;  // the character expected next

  // Restoring the spare keycodes when idle.
  Clock::time_point last_call_ = Clock::now();
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread restorer_;
};

// ---------------------------------------------------------------------------
// Events

void X11Keyboard::refresh_keymap() {
  keymap_.refresh(display_.get());
  if (!keymap_.desc()) return;
  spares_.scan(keymap_.desc(), keymap_.min_keycode(), keymap_.max_keycode());
  keymap_.rebuild_index(spares_.is_spare());
}

void X11Keyboard::drain_events() {
  while (!dead_ && XPending(display_.get()) > 0) {
    XEvent event;
    XNextEvent(display_.get(), &event);
    handle_event(event);
  }
  if (trap_ && trap_->connection_lost()) dead_ = true;
  if (keymap_.stale() && !dead_) refresh_keymap();
}

void X11Keyboard::handle_event(XEvent& event) {
  if (confirmation_.handle_event(event)) return;
  if (event.type == MappingNotify) {
    XRefreshKeyboardMapping(&event.xmapping);
    return;
  }
  if (event.type != xkb_event_base_) return;
  const XkbEvent& xkb_event = reinterpret_cast<const XkbEvent&>(event);
  switch (xkb_event.any.xkb_type) {
    case XkbStateNotify: {
      if (keymap_.set_state(xkb_event.state.locked_mods, xkb_event.state.latched_mods, xkb_event.state.group)) {
        keymap_.rebuild_index(spares_.is_spare());
      }
      break;
    }
    case XkbNewKeyboardNotify: keymap_.mark_stale(); break;
    case XkbMapNotify: {
      // Our own changes touch spare keycodes only; anything else is the
      // user's keymap changing.
      const XkbMapNotifyEvent& map = xkb_event.map;
      const std::vector<bool>& spare = spares_.is_spare();
      auto outside = [&](int first, int count) {
        for (int code = first; code < first + count; ++code) {
          if (code < 0 || code > 255 || !spare[code]) return true;
        }
        return false;
      };
      constexpr unsigned kOurs =
          XkbKeySymsMask | XkbExplicitComponentsMask | XkbKeyActionsMask | XkbKeyBehaviorsMask | XkbVirtualModMapMask;
      if ((map.changed & ~kOurs) || outside(map.first_key_sym, map.num_key_syms) ||
          outside(map.first_key_act, map.num_key_acts) || outside(map.first_key_behavior, map.num_key_behaviors) ||
          outside(map.first_key_explicit, map.num_key_explicit) ||
          outside(map.first_vmodmap_key, map.num_vmodmap_keys)) {
        keymap_.mark_stale();
      }
      break;
    }
    default: break;
  }
}

// Returns false when the connection is lost.
bool X11Keyboard::wait_for_events(Clock::time_point deadline) {
  XFlush(display_.get());
  drain_events();
  const auto now = Clock::now();
  if (now < deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1;
    pollfd fd{ConnectionNumber(display_.get()), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    drain_events();
    confirmation_.settle(Clock::now());
  }
  return !dead_;
}

// ---------------------------------------------------------------------------
// Spare keycodes

// A lower-case character with an upper-case form is bound as an
// ALPHABETIC key, anything else at both levels.
void X11Keyboard::bind_slot(int index, KeySym sym, char32_t character) {
  const char32_t upper_character = caps_form(character);
  KeySym upper = upper_character != character ? keysym_for_character(upper_character) : sym;
  if (upper == NoSymbol) upper = sym;
  spares_.bind(display_.get(), keymap_.desc(), index, sym, upper, confirmation_.next_keymap_change());
}

std::optional<Stroke> X11Keyboard::spare_stroke(KeySym sym, char32_t character, bool wait, std::string& failure) {
  int index;
  if (auto bound = spares_.bound_to(sym)) {
    index = *bound;
  } else {
    index = wait ? spares_.acquire(confirmation_, wait_, failure) : spares_.find_empty(confirmation_);
    if (index < 0) return std::nullopt;
    bind_slot(index, sym, character);
  }
  SpareKeycodes::Slot& slot = spares_.slot(index);
  slot.pinned = true;
  // The lower case of an ALPHABETIC key is level 1: without modifiers, or
  // with Shift while Lock is on. Unusual locked modifiers may leave no way;
  // the key is pressed as it is then.
  Stroke stroke = keymap_.stroke_on(slot.code, sym, character).value_or(Stroke{slot.code, false, -1});
  stroke.slot = index;
  return stroke;
}

// Makes sure that the binding of the slot can be used (see
// PingConfirmation::confirm_keymap_change).
bool X11Keyboard::confirm_binding(int slot_index, std::string& failure) {
  if (confirmation_.confirm_keymap_change(spares_.slot(slot_index).change, wait_)) return true;
  failure = kConnectionLost;
  return false;
}

// ---------------------------------------------------------------------------
// Calls

bool X11Keyboard::press(KeyCode code, bool down) {
  if (!XTestFakeKeyEvent(display_.get(), code, down ? True : False, CurrentTime)) return false;
  note_event(code);
  if (down) {
    pressed_.push_back(code);
  } else {
    auto found = std::find(pressed_.rbegin(), pressed_.rend(), code);
    if (found != pressed_.rend()) pressed_.erase(std::next(found).base());
  }
  return true;
}

// Counts an event sent for `code`; a spare keycode remembers it as its last
// use.
void X11Keyboard::note_event(KeyCode code) {
  const std::uint64_t event = confirmation_.count_event();
  if (spares_.note_use(code, event)) confirmation_.note_spare_use();
}

void X11Keyboard::release_all() {
  while (!pressed_.empty()) {
    const KeyCode code = pressed_.back();
    pressed_.pop_back();
    if (XTestFakeKeyEvent(display_.get(), code, False, CurrentTime)) note_event(code);
  }
}

template <class Body>
Result<void> X11Keyboard::run_call(std::string_view context, Body&& body) {
  std::lock_guard lock(mutex_);
  Trap trap(*this);
  if (dead_) return x11_failure(context, kConnectionLost);
  drain_events();
  confirmation_.settle(Clock::now());
  pressed_.clear();
  std::string failure;
  bool changed_keymap = false;
  const bool ok = !dead_ && body(failure, changed_keymap);
  release_all();  // nothing stays pressed, also after a failure
  spares_.unpin_all();
  confirmation_.keep_pinging();
  // Keymap changes are synchronised so their errors belong to this call.
  if (changed_keymap) {
    XSync(display_.get(), False);
  } else {
    XFlush(display_.get());
  }
  last_call_ = Clock::now();
  if (changed_keymap) wake_.notify_all();  // the restorer has keycodes to watch
  if (trap->connection_lost()) dead_ = true;
  if (dead_) return x11_failure(context, kConnectionLost);
  if (!ok) return x11_failure(context, failure.empty() ? "XTestFakeKeyEvent failed" : failure);
  for (const XErrorEvent& error : trap->errors()) {
    // Errors of the focus look-up, of listening to the focused window and
    // of pings (a window that went away) are not the call's failure.
    if (error.request_code == X_GetInputFocus || error.request_code == X_QueryTree ||
        error.request_code == X_GetProperty || error.request_code == X_SendEvent ||
        error.request_code == X_QueryPointer || error.request_code == X_ChangeWindowAttributes) {
      continue;
    }
    return x11_failure(context, describe_x_error(error));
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
    std::optional<Stroke> stroke = keymap_.stroke_for(sym, character);
    const bool was_bound = spares_.bound_to(sym).has_value();
    if (stroke && stroke->shift && (was_bound || comes_often(character))) {
      // Saves Shift on every further use, where an empty spare keycode is
      // at hand.
      std::string unused;
      if (auto own = spare_stroke(sym, character, false, unused)) stroke = own;
    } else if (!stroke) {
      stroke = spare_stroke(sym, character, true, failure);
      if (!stroke) return false;
    }
    if (stroke->slot >= 0 && !was_bound) {
      changed_keymap = true;
      bind_upcoming();
    }
    if (stroke->slot >= 0 && !confirm_binding(stroke->slot, failure)) return false;
    const KeyCode shift = keymap_.shift_code();
    if (stroke->shift && !press(shift, true)) return false;
    if (!press(stroke->code, true) || !press(stroke->code, false)) return false;
    if (stroke->shift && !press(shift, false)) return false;
    if (stroke->slot >= 0) spares_.touch(stroke->slot);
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

// Whether the hint has the character at least kOften more times soon.
bool X11Keyboard::comes_often(char32_t character) const {
  const std::size_t end = std::min(expected_.size(), expected_next_ + kHorizon);
  std::size_t count = 0;
  for (std::size_t i = expected_next_; i < end && count < kOften; ++i) count += expected_[i] == character;
  return count >= kOften;
}

// Binds the characters the hint announces next, as far as keycodes are free
// without waiting, so that the window fetches the keymap once for all of
// them; then the shifted characters it has often, as far as keycodes are
// empty. Keycodes holding characters announced soon are kept.
void X11Keyboard::bind_upcoming() {
  std::vector<std::pair<KeySym, char32_t>> wanted;
  std::size_t spare_chars = 0;
  const std::size_t end = std::min(expected_.size(), expected_next_ + kHorizon);
  for (std::size_t i = expected_next_; i < end && spare_chars + 1 < spares_.size(); ++i) {
    const char32_t c = expected_[i];
    const KeySym sym = keysym_for_character(c);
    if (sym == NoSymbol || keymap_.stroke_for(sym, c)) continue;
    if (auto bound = spares_.bound_to(sym)) {
      SpareKeycodes::Slot& slot = spares_.slot(*bound);
      if (!slot.pinned) ++spare_chars;
      slot.pinned = true;
      continue;
    }
    if (std::none_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == sym; })) {
      wanted.emplace_back(sym, c);
      ++spare_chars;
    }
  }
  auto bind_all = [&](bool empty_only) {
    for (const auto& [sym, c] : wanted) {
      const int index = empty_only ? spares_.find_empty(confirmation_) : spares_.find_reusable(confirmation_);
      if (index < 0) return;
      bind_slot(index, sym, c);
      spares_.touch(index);
      spares_.slot(index).pinned = true;
    }
  };
  bind_all(false);
  // Shifted characters by their count in the horizon, in their order.
  std::vector<std::pair<KeySym, char32_t>> shifted;
  std::unordered_map<KeySym, std::size_t> count;
  for (std::size_t i = expected_next_; i < end; ++i) {
    const char32_t c = expected_[i];
    const KeySym sym = keysym_for_character(c);
    if (sym == NoSymbol || spares_.bound_to(sym)) continue;
    if (auto found = count.find(sym); found != count.end()) {
      ++found->second;
      continue;
    }
    const auto stroke = keymap_.stroke_for(sym, c);
    if (!stroke || !stroke->shift) continue;
    count[sym] = 1;
    shifted.emplace_back(sym, c);
  }
  wanted.clear();
  for (const auto& [sym, c] : shifted) {
    if (count[sym] >= kOften) wanted.emplace_back(sym, c);
  }
  bind_all(true);
}

// The rule of the top-level window that holds the focus (with the pointer
// when the focus follows it), found by its WM_CLASS: the focus window or an
// ancestor, or a child of a window manager's frame.
BackspaceRule X11Keyboard::backspace_rule() {
  std::lock_guard lock(mutex_);
  Trap trap(*this);
  if (dead_) return BackspaceRule::Gtk;
  Display* display = display_.get();
  const Window root = DefaultRootWindow(display);
  std::optional<BackspaceRule> rule;
  find_client_window(display, root, keyboard_focus(display, root), [&](Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return false;
    rule = rule_for_window_class(hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return true;
  });
  if (trap->connection_lost()) dead_ = true;
  return rule.value_or(BackspaceRule::Gtk);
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
      if (auto code = keymap_.key_for(sym)) {
        strokes.push_back(Stroke{*code, false, -1});
        continue;
      }
      int index;
      if (auto bound = spares_.bound_to(sym)) {
        index = *bound;
      } else {
        index = spares_.acquire(confirmation_, wait_, failure);
        if (index < 0) return false;
        spares_.bind(display_.get(), keymap_.desc(), index, sym, sym, confirmation_.next_keymap_change());
        changed_keymap = true;
      }
      spares_.slot(index).pinned = true;
      strokes.push_back(Stroke{spares_.slot(index).code, false, index});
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
      if (stroke.slot >= 0) spares_.touch(stroke.slot);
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
    confirmation_.settle(now);
    std::vector<int> safe, waiting;
    for (int i = 0; i < static_cast<int>(spares_.size()); ++i) {
      const SpareKeycodes::Slot& slot = spares_.slot(i);
      if (slot.sym == NoSymbol) continue;
      (spares_.reusable(slot, confirmation_, now) ? safe : waiting).push_back(i);
    }
    if (force && now >= give_up) {
      safe.insert(safe.end(), waiting.begin(), waiting.end());
      waiting.clear();
    }
    if (!safe.empty()) {
      spares_.unbind(display_.get(), keymap_.desc(), safe);
      XSync(display_.get(), False);
    }
    if (waiting.empty() || dead_) return true;
    std::uint64_t newest = 0;
    for (int i : waiting) newest = std::max(newest, spares_.slot(i).last_event);
    confirmation_.maybe_ping(newest);
    if (!force) {
      XFlush(display_.get());
      return false;
    }
    wait_for_events(std::min(give_up, now + milliseconds(50)));
  }
}

void X11Keyboard::restorer_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!spares_.any_bound() || dead_) {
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
      Trap trap(*this);
      done = restore_idle_slots(false);
      if (trap->connection_lost()) dead_ = true;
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
  std::lock_guard lock(mutex_);
  Trap trap(*this);
  if (!dead_ && keymap_.desc()) {
    restore_idle_slots(true);
    XSync(display_.get(), False);
  }
  display_.reset();  // skips the goodbye round trip on a lost connection
}

Result<void> X11Keyboard::start() {
  std::lock_guard lock(mutex_);
  Trap trap(*this);
  confirmation_.start(DefaultRootWindow(display_.get()));
  XkbSelectEvents(display_.get(), XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask,
                  XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask);
  XkbSelectEventDetails(display_.get(), XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                        XkbModifierLockMask | XkbModifierLatchMask | XkbGroupStateMask);
  XkbStateRec state{};
  if (XkbGetState(display_.get(), XkbUseCoreKbd, &state) == Success) {
    keymap_.set_state(state.locked_mods, state.latched_mods, state.group);
  }
  refresh_keymap();
  XSync(display_.get(), False);
  if (!keymap_.loaded()) return Error("failed to read the X keymap");
  if (!trap->errors().empty()) {
    return Error("failed to read the X keymap: X11 error " + describe_x_error(trap->errors().front()));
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
  UniqueDisplay display(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
  if (!display) {
    const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    return Error("failed to open the X display " + std::string(shown && *shown ? shown : "(DISPLAY is not set)"));
  }
  survive_connection_loss(display.get());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
    return Error("failed to use the X display: it has no XTEST extension");
  }
  int opcode = 0, xkb_event_base = 0, xkb_error_base = 0;
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (!XkbQueryExtension(display.get(), &opcode, &xkb_event_base, &xkb_error_base, &major, &minor)) {
    return Error("failed to use the X display: it has no XKEYBOARD extension");
  }
  // XTest events must not be held back by a grab of another client.
  XTestGrabControl(display.get(), True);
  auto keyboard = std::make_unique<X11Keyboard>(std::move(display), xkb_event_base, options);
  if (auto started = keyboard->start(); !started) return std::move(started).take_error();
  return std::unique_ptr<Keyboard>(std::move(keyboard));
}

}  // namespace quillbox
