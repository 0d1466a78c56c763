#pragma once

#include <string_view>

#include "config/app_config.hpp"
#include "core/json.hpp"
#include "desktop/app_state.hpp"

namespace quillbox {

// Shows the settings window with a fresh form, making it when needed.
void open_settings(AppState& state);

// Saves the page's settings record (`payload.config`, with `autoStart`
// beside it), applies it and closes the settings window.
void save_settings(AppState& state, const Json& payload);

// Drops the page's edits and closes the settings window.
void cancel_settings(AppState& state);

// Closes the picker, resets the settings page, clears the shown flag and
// hides the settings window.
void close_settings_window(AppState& state);

// Lets a running service try the page's unsaved replacement rules.
void preview_rules_update(AppState& state, const Json& payload);

// Asks for a background picture and hands its path to the settings page.
void browse_background(AppState& state);

// Saves `mode` as the Language setting and switches every window, the
// tray and the placeholder texts to it.
void switch_language(AppState& state, std::string_view mode);

// Hands `settings` to the service while it runs.
void give_service_settings(AppState& state, const AppConfig& settings);

// Refreshes the address phones open and the tray's texts after a settings
// or language change.
void refresh_address(AppState& state);
void refresh_tray(AppState& state);

}  // namespace quillbox
