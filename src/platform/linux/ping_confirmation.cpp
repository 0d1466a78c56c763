#include "linux/ping_confirmation.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

namespace quillbox {
namespace {

using std::chrono::milliseconds;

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

std::vector<Window> children_of(Display* display, Window window, Window* parent = nullptr) {
  std::vector<Window> out;
  Window root_return = None, parent_return = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (parent) *parent = None;
  if (!XQueryTree(display, window, &root_return, &parent_return, &children, &count)) return out;
  if (children) {
    out.assign(children, children + count);
    XFree(children);
  }
  if (parent) *parent = parent_return;
  return out;
}

}  // namespace

Window keyboard_focus(Display* display, Window root) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == PointerRoot) {
    Window root_return = None, child = None;
    int x, y, wx, wy;
    unsigned mask;
    if (!XQueryPointer(display, root, &root_return, &child, &x, &y, &wx, &wy, &mask)) return None;
    focus = child;
  }
  return focus == root ? None : focus;
}

Window find_client_window(Display* display, Window root, Window focus, const std::function<bool(Window)>& wanted) {
  if (focus == None) return None;
  for (Window window = focus; window != None && window != root;) {
    if (wanted(window)) return window;
    children_of(display, window, &window);
  }
  for (Window child : children_of(display, focus)) {
    if (wanted(child)) return child;
  }
  return None;
}

void PingConfirmation::start(Window root) {
  root_ = root;
  wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
  net_wm_ping_ = XInternAtom(display_, "_NET_WM_PING", False);
  net_wm_pid_ = XInternAtom(display_, "_NET_WM_PID", False);
  wm_client_machine_ = XInternAtom(display_, "WM_CLIENT_MACHINE", False);
  // The root's focus events tell that the focus left the root or None.
  XSelectInput(display_, root_, SubstructureNotifyMask | FocusChangeMask);
}

bool PingConfirmation::handle_event(const XEvent& event) {
  if (event.type == ClientMessage) {
    const XClientMessageEvent& message = event.xclient;
    if (message.message_type != wm_protocols_ || static_cast<Atom>(message.data.l[0]) != net_wm_ping_) return true;
    const auto token = static_cast<unsigned long>(message.data.l[1]) & 0xFFFFFFFFUL;
    for (SideWindow& side : side_windows_) {
      auto answered =
          std::find_if(side.pings.begin(), side.pings.end(), [&](const Ping& p) { return p.token == token; });
      if (answered == side.pings.end()) continue;
      side.confirmed = std::max(side.confirmed, answered->event);
      side.pings.erase(side.pings.begin(), std::next(answered));
      return true;
    }
    auto answered = std::find_if(pings_.begin(), pings_.end(), [&](const Ping& p) { return p.token == token; });
    if (answered == pings_.end()) return true;  // not ours, or superseded
    // The window has read every event sent before this ping (and the older
    // pings are answered implicitly).
    const std::uint64_t answered_event = answered->event;
    pings_.erase(pings_.begin(), std::next(answered));
    ping_support_ = PingSupport::Answers;
    acked_after_change_ = std::max(acked_after_change_, answered_event);
    if (!unconfirmed_before_change_) acked_ = std::max(acked_, answered_event);
    return true;
  }
  auto is_target = [&](Window window) { return window != None && (window == focus_window_ || window == ping_target_); };
  switch (event.type) {
    case DestroyNotify:
      std::erase_if(side_windows_, [&](const SideWindow& side) { return side.window == event.xdestroywindow.window; });
      if (is_target(event.xdestroywindow.window)) forget_target();
      return true;
    case UnmapNotify:
      if (is_target(event.xunmap.window)) forget_target();
      return true;
    case FocusIn:
    case FocusOut:
      // The focus may have moved: look it up at the next ping, however
      // recent the last one.
      if (is_target(event.xfocus.window) || event.xfocus.window == root_) focus_moved_ = true;
      return true;
    default: return false;
  }
}

void PingConfirmation::note_focus_change() {
  focus_change_event_ = sequence_;
  focus_change_time_ = Clock::now();
  acked_after_change_ = sequence_;
  unconfirmed_before_change_ = acked_ < sequence_;
  pings_.clear();
  ping_support_ = PingSupport::Unknown;
}

// Its pings will not be answered: the window that gets the keys now is
// looked up and pinged at once. Nothing of it is kept, as the X server gives
// the ids of a client that has gone to the next one: the window opened after
// a closed one may have the same id.
void PingConfirmation::forget_target() {
  if (focus_window_ != 0) note_focus_change();
  focus_window_ = 0;
  ping_target_ = 0;
  pings_.clear();
  ping_support_ = PingSupport::Unknown;
  focus_moved_ = true;
}

void PingConfirmation::watch(Window focus, Window target) {
  std::vector<Window> wanted;
  for (Window window : {focus, target}) {
    if (window != None && window != root_ && std::find(wanted.begin(), wanted.end(), window) == wanted.end()) {
      wanted.push_back(window);
    }
  }
  for (Window window : watched_) {
    if (std::find(wanted.begin(), wanted.end(), window) == wanted.end()) XSelectInput(display_, window, NoEventMask);
  }
  for (Window window : wanted) XSelectInput(display_, window, FocusChangeMask | StructureNotifyMask);
  watched_ = std::move(wanted);
}

PingConfirmation::Clock::duration PingConfirmation::unconfirmed_margin() const {
  // A window that speaks the ping protocol is waited for (its first answer
  // too); the margin is for the others.
  return ping_support_ == PingSupport::Silent ? Clock::duration(options_.reuse_margin)
                                              : Clock::duration(options_.confirm_timeout);
}

bool PingConfirmation::processed(std::uint64_t event, Clock::time_point sent, Clock::time_point now) const {
  if (event == 0 || event <= acked_) return true;
  if (event > focus_change_event_ && event <= acked_after_change_) return true;
  return now - sent >= unconfirmed_margin();
}

PingConfirmation::Clock::time_point PingConfirmation::answer_due(Clock::time_point deadline) const {
  if (pings_.empty()) return deadline;
  return std::min(deadline, pings_.back().sent + milliseconds(250));
}

// Events sent before the focus moved can no longer be confirmed by a ping:
// once they are older than the margin, they count as processed.
void PingConfirmation::settle(Clock::time_point now) {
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

Window PingConfirmation::resolve_ping_target() {
  const Window focus = keyboard_focus(display_, root_);
  if (focus == None) return None;
  if (focus == focus_window_) return ping_target_;
  // The top-level window holding the focus that speaks _NET_WM_PING.
  const Window target =
      find_client_window(display_, root_, focus, [this](Window window) { return speaks_ping(window); });
  if (focus_window_ != 0 && target != ping_target_) note_focus_change();
  if (focus_window_ == 0 || target != ping_target_) find_side_windows(target);
  watch(focus, target);
  focus_window_ = focus;
  ping_target_ = target;
  return target;
}

bool PingConfirmation::speaks_ping(Window window) {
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
void PingConfirmation::find_side_windows(Window target) {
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

// A side window that does not answer within the confirmation timeout is no
// longer waited for.
bool PingConfirmation::confirm_keymap_change(std::uint64_t change, const Wait& wait) {
  if (change <= confirmed_change_) return true;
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
    if (!wait(std::min(start + Clock::duration(options_.confirm_timeout), now + milliseconds(250)))) return false;
  }
}

// Pings the side windows that have neither confirmed the keymap change
// `change` nor been pinged for it since.
void PingConfirmation::ping_side_windows(std::uint64_t change) {
  for (SideWindow& side : side_windows_) {
    if (side.confirmed >= change || (!side.pings.empty() && side.pings.back().event >= change)) continue;
    side.pings.push_back(Ping{send_ping(side.window), map_change_, Clock::now()});
    if (side.pings.size() > 64) side.pings.pop_front();
  }
}

// Sends the window a _NET_WM_PING; returns its token.
unsigned long PingConfirmation::send_ping(Window window) {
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

void PingConfirmation::maybe_ping(std::uint64_t cover) {
  if (cover == 0 || cover <= acked_) return;
  const auto now = Clock::now();
  constexpr auto kResend = milliseconds(250);
  if (!focus_moved_) {
    if (!pings_.empty() && pings_.back().event >= cover && now - pings_.back().sent < kResend) return;
    if (ping_support_ == PingSupport::Silent && now - last_ping_ < Clock::duration(options_.confirm_timeout)) return;
  }
  focus_moved_ = false;
  const Window target = resolve_ping_target();
  last_ping_ = now;
  if (target == None) {
    ping_support_ = PingSupport::Silent;
    pings_.clear();  // nothing will answer them
    return;
  }
  pings_.push_back(Ping{send_ping(target), sequence_, now});
  if (pings_.size() > 64) pings_.pop_front();
  spare_used_since_ping_ = false;
}

void PingConfirmation::keep_pinging() {
  if (spare_used_since_ping_ && (pings_.empty() || focus_moved_)) maybe_ping(sequence_);
}

}  // namespace quillbox
