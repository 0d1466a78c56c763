#pragma once

#include <string>
#include <string_view>

#include "desktop/app_state.hpp"

namespace quillbox {

// A page's command, from the window of `kind`.
void handle_desktop_command(AppState& state, WindowKind kind, std::string_view text);

// Closes the picker, resets the settings page, clears the shown flag and
// hides the settings window.
void close_settings_window(AppState& state);

// Saves `mode` as the Language setting and switches every window, the
// tray and the placeholder texts to it.
void switch_language(AppState& state, std::string_view mode);

// One worker report, drained on a tick.
void handle_app_event(AppState& state, AppEvent event);
void handle_tray_command(AppState& state, TrayCommand command);

// The periodic duties, every 200 ms.
void run_tick(AppState& state);

// What happens to a window, routed by the loop.
void handle_window_event(AppState& state, WindowKind kind, WindowEventKind event);

void show_main_window(AppState& state);
void hide_main_window(AppState& state);
void request_exit(AppState& state);

// Refreshes the address phones open and the tray's texts after a settings
// or language change.
void refresh_address(AppState& state);
void refresh_tray(AppState& state);

}  // namespace quillbox
