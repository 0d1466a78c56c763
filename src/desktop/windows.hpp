#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "desktop/app_state.hpp"
#include "i18n/language.hpp"
#include "i18n/text_tables.hpp"

namespace quillbox {

// Size rules of the three windows whose geometry is kept in the settings.
struct WindowSizeRule {
  double default_width;
  double default_height;
  double min_width;
  double max_width;
  double min_height;
  double max_height;
};
const WindowSizeRule& window_size_rule(WindowKind kind);

// A stored size: the default when not finite, else clamped into range.
double clamp_window_size(double stored, double fallback, double low, double high);

// "<product title> v<version>", e.g. "Quillbox v1.33".
std::string main_window_title(UiLanguage language);
std::string window_title(WindowKind kind, UiLanguage language);

// The effective language of the current settings.
UiLanguage effective_language(const AppState& state);

// Creation parameters of the main and settings windows from the settings;
// stored positions are used only when they are visible on a monitor.
WindowParams main_window_params(const AppConfig& config, const std::vector<ScreenRect>& monitors);
WindowParams settings_window_params(const AppConfig& config, const std::vector<ScreenRect>& monitors, bool visible);

// The log text of a window that cannot be made: the error with its
// causes, then the web engine's version.
std::string window_creation_error_text(const Error& error, std::string_view runtime_version);

// Puts a new window into its slot, remembering the size and place it was
// made with; nothing has been pushed to it yet.
void adopt_window(AppState& state, const WindowParams& params, std::unique_ptr<WebWindow> window);

// Makes the settings window (its shown flag follows `visible`). The error
// is the window-creation text above.
Result<void> create_settings_window(AppState& state, bool visible);

// Appends the host message of `key` (in the current language) followed by
// `detail` to the log.
void log_message(AppState& state, MessageKey key, std::string_view detail = {});

// Geometry: record on move/resize while the window is in its normal state;
// save once it has been still for 0.7 s, or at once when forced.
void record_window_geometry(AppState& state, WindowKind kind);
void persist_window_geometry(AppState& state, WindowKind kind, bool force);

// The status line of the main page.
std::string status_message(const AppState& state);

// The 120 theme colors, row by row.
const std::vector<std::string>& theme_palette();

// Standard base64 (RFC 4648, padded).
std::string base64_encode(std::string_view bytes);

// The UiState document as compact JSON text.
std::string build_ui_state(AppState& state);

// The HomeBackground document as compact JSON text (cached by the mode,
// path, size and modification time).
std::string home_background_json(AppState& state);

void push_ui_state(AppState& state);
void push_home_background(AppState& state);
void reset_settings_page(AppState& state);
void push_update_result(AppState& state, std::string_view message);

// A page's message to the host.
struct IpcEnvelope {
  std::string cmd;
  Json payload;  // null when absent
};
Result<IpcEnvelope> parse_ipc_envelope(std::string_view text);

}  // namespace quillbox
