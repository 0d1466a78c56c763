/*
 * Shows and hides the main window, asking is_visible() after each try instead of relying on the
 * call, and prepares the program's exit. request_exit() does not end the loop itself: it sets
 * exit_requested, which DesktopLoop reads once the current handler has returned.
 */
#include "desktop/main_window.hpp"

#include <string>
#include <string_view>

#include "desktop/app_log.hpp"
#include "desktop/window_geometry.hpp"
#include "desktop/windows.hpp"
#include "platform/platform_texts.hpp"

namespace quillbox {

namespace {

constexpr std::string_view kInvalidMainWindow = "main window handle is invalid";
std::string not_shown_text() { return std::string(platform_texts().toolkit) + " did not show the main window"; }
std::string not_hidden_text() { return std::string(platform_texts().toolkit) + " did not hide the main window"; }

}  // namespace

void show_main_window(AppState& state) {
  auto* window = state.window(WindowKind::Main);
  // A missing window is logged and not created here.
  if (!window) {
    log_message(state, MessageKey::error_prefix, kInvalidMainWindow);
    return;
  }
  window->present();
  if (window->is_visible()) return;
  // One more try through the plain show before giving up.
  window->show();
  window->present();
  if (!window->is_visible()) log_message(state, MessageKey::error_prefix, not_shown_text());
}

void hide_main_window(AppState& state) {
  auto* window = state.window(WindowKind::Main);
  if (!window) {
    log_message(state, MessageKey::error_prefix, kInvalidMainWindow);
    return;
  }
  window->hide();
  if (!window->is_visible()) return;
  window->hide();
  if (window->is_visible()) log_message(state, MessageKey::error_prefix, not_hidden_text());
}

void request_exit(AppState& state) {
  // Set before the windows are touched, so code that runs while they close can already see it.
  state.quitting = true;
  // Geometry is saved before the picker and the updater are closed, and exit_requested comes last,
  // when this work is done.
  persist_window_geometry(state, WindowKind::Main, true);
  persist_window_geometry(state, WindowKind::Settings, true);
  persist_window_geometry(state, WindowKind::Updater, true);
  close_color_picker(state);
  hide_updater_window(state);
  state.exit_requested = true;
}

}  // namespace quillbox
