#pragma once

#include <string_view>

#include "desktop/app_state.hpp"

namespace quillbox {

// A page's command, from the window of `kind`; the UI state is pushed
// after every message, read or not.
void handle_desktop_command(AppState& state, WindowKind kind, std::string_view text);

}  // namespace quillbox
