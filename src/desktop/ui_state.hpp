#pragma once

#include <string>
#include <string_view>

#include "desktop/app_state.hpp"

namespace quillbox {

// The status line of the main page.
std::string status_message(const AppState& state);

// What the main window shows for `url`: the address phones open, or, while
// there is no access key, why phones cannot connect (and no QR code).
std::string address_text(const AppState& state);

// The UiState document as compact JSON text.
std::string build_ui_state(AppState& state);

// Brings the pages up to date, then pushes the home background. The main
// page gets the whole UiState after it loads or the language changes
// (__QUILLBOX_SET_STATE__), and otherwise only the members that changed
// (__QUILLBOX_UPDATE_STATE__), its log as a change: logCutStart and
// logCutEnd (UTF-16 units to drop from the start, then from the end) and
// logAppend, or logText when it was replaced. The settings page, while
// shown, gets the whole UiState whenever it differs from its last one.
void push_ui_state(AppState& state);

// The UI text table of the current language as compact JSON.
const std::string& ui_text_json(AppState& state);

// Makes the settings page read its form again from the next push.
void reset_settings_page(AppState& state);

// Shows an update result message on the main page.
void push_update_result(AppState& state, std::string_view message);

}  // namespace quillbox
