#pragma once

#include <string>

#include "desktop/app_state.hpp"

namespace quillbox {

// The HomeBackground document as compact JSON text (cached by the mode,
// path, size and modification time).
std::string home_background_json(AppState& state);

// Sends the document to the main page when it differs from the last one.
void push_home_background(AppState& state);

}  // namespace quillbox
