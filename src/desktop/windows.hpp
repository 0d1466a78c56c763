#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "desktop/app_state.hpp"
#include "i18n/language.hpp"
#include "platform/window_system.hpp"

namespace quillbox {

// "<product title> v<version>", e.g. "Quillbox v1.33".
std::string main_window_title(UiLanguage language);
std::string window_title(WindowKind kind, UiLanguage language);

// The log text of a window that cannot be made: the error with its
// causes, then the web engine's version.
std::string window_creation_error_text(const Error& error, std::string_view runtime_version);

// Puts a new window into its slot, remembering the size and place it was
// made with; nothing has been pushed to it yet.
void adopt_window(AppState& state, const WindowParams& params, std::unique_ptr<WebWindow> window);

// Forgets a window with all it was waiting to save or had pushed.
void drop_window(AppState& state, WindowKind kind);

// Makes the settings window (its shown flag follows `visible`). The error
// is the window-creation text above.
Result<void> create_settings_window(AppState& state, bool visible);

// Makes the updater window, shown. The error is the window-creation text.
Result<void> create_updater_window(AppState& state);

// Makes the color picker, shown, at `position` or where the system puts it.
Result<void> create_color_picker_window(AppState& state, std::optional<WindowPosition> position);

// Destroys the picker with its page, drops the pick request and forgets
// what was pushed to it.
void close_color_picker(AppState& state);
// Hides the updater window; its page gets its whole state when shown again.
void hide_updater_window(AppState& state);

// Runs `window.<function>(<argument_json>);` in the page of `kind`, when
// that window exists.
void call_page_function(AppState& state, WindowKind kind, std::string_view function, std::string_view argument_json);

}  // namespace quillbox
