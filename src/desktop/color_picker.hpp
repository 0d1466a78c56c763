#pragma once

// The color picker's host side: the pending pick request, the picker's
// commands, the saved custom colors and the state pushed to its page.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "desktop/app_state.hpp"

namespace quillbox {

inline constexpr std::size_t kCustomColorCount = 30;

// "#RRGGBB" in upper case from "abc", "#aabbcc" or "#80aabbcc" (the alpha
// pair is dropped); none for anything else.
std::optional<std::string> normalize_color(std::string_view text);

// Exactly 30 colors: the first 30 entries normalized ("#FFFFFF" where
// invalid), padded with "#FFFFFF".
std::vector<std::string> normalize_custom_colors(const std::vector<std::string>& colors);

// Writes the list into the settings file afresh and, once written, into the
// settings in use; a failure is logged and leaves them as they were.
bool save_custom_colors(AppState& state, const std::vector<std::string>& colors);

// The picker page's state as compact JSON; needs a pending request.
std::string build_picker_state(const AppState& state);

// Pushes the picker state when a request is pending, the picker exists and
// the state differs from the one pushed last.
void push_picker_state(AppState& state);

// The picker's place for a base point: the first of +60, +20 and +0 on both
// axes that leaves the window visible; none lets the system place it.
std::optional<WindowPosition> color_picker_position(std::optional<WindowPosition> base,
                                                    const std::vector<ScreenRect>& monitors);

void open_color_picker(AppState& state, const Json& payload);
void picker_ready(AppState& state);
void picker_drag(AppState& state);
void picker_ok(AppState& state, const Json& payload);
void picker_add_custom(AppState& state, const Json& payload);
void save_custom_colors_command(AppState& state, const Json& payload);

}  // namespace quillbox
