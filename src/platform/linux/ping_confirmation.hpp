#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

// The round trip that confirms keystrokes arrived: an EWMH ping
// (_NET_WM_PING) sent to the focused window after some key events comes
// back once the window has read them. Windows that do not answer pings fall
// back to a time margin.

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "linux/x11_keyboard.hpp"

namespace quillbox {

// The window that gets key events now: the focus window, or the window
// under the pointer while the focus follows the pointer; None for none and
// for the root.
Window keyboard_focus(Display* display, Window root);

// The client window of `focus` for which `wanted` holds: `focus` itself or
// an ancestor below the root, else a child of it (`focus` is then a window
// manager's frame); None when there is none.
Window find_client_window(Display* display, Window root, Window focus, const std::function<bool(Window)>& wanted);

class PingConfirmation {
 public:
  using Clock = std::chrono::steady_clock;
  // Waits for the X connection's events up to the deadline; false when the
  // connection is gone.
  using Wait = std::function<bool(Clock::time_point deadline)>;

  PingConfirmation(Display* display, const X11KeyboardOptions& options) : display_(display), options_(options) {}

  // Names the atoms and listens on the root window, where ping answers go.
  void start(Window root);

  // Takes the ping answers, the end of side windows and the focus leaving
  // or the end of the window pinged; false for any other event.
  bool handle_event(const XEvent& event);

  // Counts one key event sent; returns its sequence number.
  std::uint64_t count_event() { return ++sequence_; }
  // The last event counted used a spare keycode.
  void note_spare_use() { spare_used_since_ping_ = true; }
  std::uint64_t sequence() const { return sequence_; }

  // Whether the focused window has processed the key event `event`, sent
  // at `sent`: it confirmed it, or the event is older than the margin.
  bool processed(std::uint64_t event, Clock::time_point sent, Clock::time_point now) const;
  // How old an unconfirmed event must be to count as processed.
  Clock::duration unconfirmed_margin() const;

  // Sends a ping after the events sent so far when one is needed to
  // confirm the events up to `cover` and no recent ping does that already.
  void maybe_ping(std::uint64_t cover);
  // Keeps one ping on its way while spare keycodes are in use, so that
  // confirmations arrive before the keycodes are needed again.
  void keep_pinging();
  // The latest moment worth waiting until for the answer to the last ping.
  Clock::time_point answer_due(Clock::time_point deadline) const;
  // Gives up on confirmations that can no longer come.
  void settle(Clock::time_point now);

  // Numbers a change of the keymap.
  std::uint64_t next_keymap_change() { return ++map_change_; }
  // Makes sure that every other X connection of the focused client has
  // seen the keymap change `change` (see find_side_windows); false when the
  // connection is lost meanwhile.
  bool confirm_keymap_change(std::uint64_t change, const Wait& wait);

 private:
  struct Ping {
    unsigned long token;
    std::uint64_t event;  // the last event sent before the ping
    Clock::time_point sent;
  };
  // Another X connection of the focused window's client, with the last
  // keymap change it has confirmed.
  struct SideWindow {
    Window window;
    std::deque<Ping> pings;  // `event` holds the keymap change pinged for
    std::uint64_t confirmed;
  };
  enum class PingSupport { Unknown, Answers, Silent };

  Window resolve_ping_target();
  // Events sent so far went to a window that no longer gets them.
  void note_focus_change();
  // The focus window or the window pinged has gone or been unmapped.
  void forget_target();
  // Listens for the focus leaving these windows and for their end.
  void watch(Window focus, Window target);
  bool speaks_ping(Window window);
  void find_side_windows(Window target);
  void ping_side_windows(std::uint64_t change);
  unsigned long send_ping(Window window);

  Display* display_;
  X11KeyboardOptions options_;
  Window root_ = 0;
  Atom wm_protocols_ = 0;
  Atom net_wm_ping_ = 0;
  Atom net_wm_pid_ = 0;
  Atom wm_client_machine_ = 0;

  std::uint64_t sequence_ = 0;            // key events sent so far
  std::uint64_t acked_ = 0;               // events up to here are confirmed (or aged out)
  std::uint64_t focus_change_event_ = 0;  // last event before the focus last moved
  Clock::time_point focus_change_time_{};
  std::uint64_t acked_after_change_ = 0;  // confirmed events after that
  bool unconfirmed_before_change_ = false;

  std::vector<SideWindow> side_windows_;
  std::uint64_t map_change_ = 0;        // keymap changes made so far
  std::uint64_t confirmed_change_ = 0;  // every side window has seen the changes up to here

  // The cached focus window and the window pinged for it; None until the
  // focus is looked up (again).
  Window focus_window_ = 0;
  Window ping_target_ = 0;
  std::vector<Window> watched_;  // windows whose focus and end we listen for
  bool focus_moved_ = false;     // a focus event came since the last look-up
  PingSupport ping_support_ = PingSupport::Unknown;
  std::deque<Ping> pings_;  // unanswered, oldest first
  unsigned long ping_token_ = 0;
  Clock::time_point last_ping_{};
  bool spare_used_since_ping_ = false;
};

}  // namespace quillbox
