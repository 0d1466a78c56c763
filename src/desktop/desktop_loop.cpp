/*
 * Takes window events, page messages and ticks into one queue and hands them to the desktop code
 * in the order they came. post() queues and drains, handle() picks the target by the event's type,
 * and end() runs when a handler has left exit_requested set.
 */
#include "desktop/desktop_loop.hpp"

#include "desktop/app_loop.hpp"
#include "desktop/main_window.hpp"
#include "desktop/page_commands.hpp"
#include "desktop/service_control.hpp"
#include "desktop/ui_state.hpp"
#include "desktop/windows.hpp"

namespace quillbox {

void DesktopLoop::post(Event event) {
  if (ended_ || !state_) return;
  pending_.push_back(std::move(event));
  // A post made from inside a handler stops here; the outer post() picks the event up in its loop.
  if (busy_) return;
  busy_ = true;
  while (!pending_.empty() && !ended_) {
    Event next = std::move(pending_.front());
    pending_.pop_front();
    handle(next);
  }
  busy_ = false;
}

void DesktopLoop::handle(Event& event) {
  AppState& state = *state_;
  if (auto* page = std::get_if<Page>(&event)) {
    handle_desktop_command(state, page->kind, page->text);
  } else if (auto* window = std::get_if<Window>(&event)) {
    handle_window_event(state, window->kind, window->event);
  } else if (std::holds_alternative<Tick>(event)) {
    run_tick(state);
  } else if (std::holds_alternative<Show>(event)) {
    show_main_window(state);
  } else {
    // Start is the one type left for this branch.
    push_ui_state(state);
  }
  if (state.exit_requested) end();
}

void DesktopLoop::end() {
  ended_ = true;
  pending_.clear();
  stop_web_service(*state_);
  if (on_end_) on_end_();
}

}  // namespace quillbox
