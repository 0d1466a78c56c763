#pragma once

#include "desktop/app_state.hpp"

namespace quillbox {

// Shows or hides the main window, trying once more when the window system
// did not follow; a window that stays as it was is logged.
void show_main_window(AppState& state);
void hide_main_window(AppState& state);

// Saves every window's geometry, closes the picker and the updater and
// asks the loop to end.
void request_exit(AppState& state);

}  // namespace quillbox
