#pragma once

#include <string>
#include <string_view>

#include "desktop/app_state.hpp"

namespace quillbox {

// The status line of the main page.
std::string status_message(const AppState& state);

// The UiState document as compact JSON text.
std::string build_ui_state(AppState& state);

// Sends the UiState to the main page, and to the settings page while it is
// shown, when it differs from what that page last got; then the home
// background.
void push_ui_state(AppState& state);

// Makes the settings page read its form again from the next push.
void reset_settings_page(AppState& state);

// Shows an update result message on the main page.
void push_update_result(AppState& state, std::string_view message);

}  // namespace quillbox
