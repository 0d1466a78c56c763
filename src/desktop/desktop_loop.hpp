#pragma once

#include <deque>
#include <functional>
#include <string>
#include <variant>

#include "desktop/app_state.hpp"
#include "platform/window_system.hpp"

namespace quillbox {

// Runs the loop's work one event at a time: an event that arrives while
// another is handled (a window event during a modal dialog, say) waits for
// it to finish, so no handler ever runs inside another. Once a handler has
// asked the program to exit, the web service is stopped, `on_end` runs and
// every later event is dropped. Use it on the event loop's thread only.
class DesktopLoop final : public WindowEventSink {
 public:
  explicit DesktopLoop(std::function<void()> on_end) : on_end_(std::move(on_end)) {}

  // Events before this are dropped.
  void attach(AppState& state) { state_ = &state; }

  void on_page_message(WindowKind kind, std::string text) override { post(Page{kind, std::move(text)}); }
  void on_window_event(WindowKind kind, WindowEventKind event) override { post(Window{kind, event}); }
  void tick() { post(Tick{}); }
  // The first push of the UI state, once startup is done.
  void start() { post(Start{}); }
  void show_main() { post(Show{}); }
  bool ended() const { return ended_; }

 private:
  struct Page {
    WindowKind kind;
    std::string text;
  };
  struct Window {
    WindowKind kind;
    WindowEventKind event;
  };
  struct Tick {};
  struct Start {};
  struct Show {};
  using Event = std::variant<Page, Window, Tick, Start, Show>;

  void post(Event event);
  void handle(Event& event);
  void end();

  std::function<void()> on_end_;
  AppState* state_ = nullptr;
  std::deque<Event> pending_;
  bool busy_ = false;
  bool ended_ = false;
};

}  // namespace quillbox
