#include "desktop/window_geometry.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "config/config_file.hpp"
#include "core/assets.hpp"
#include "desktop/app_log.hpp"
#include "desktop/desktop_page.hpp"
#include "desktop/windows.hpp"

namespace quillbox {

namespace {

std::string_view asset_or_empty(std::string_view name) { return embedded_asset(name).value_or(std::string_view{}); }

std::optional<WindowPosition> visible_position(std::optional<std::int32_t> x, std::optional<std::int32_t> y,
                                               double width, double height, const std::vector<ScreenRect>& monitors) {
  // The coordinates are dereferenced below, so this call also has to refuse unset ones.
  if (!is_position_visible(x, y, static_cast<float>(width), static_cast<float>(height), monitors)) return std::nullopt;
  return WindowPosition{*x, *y};
}

// Member pointers let one function read or write the fields of any stored window, both in the
// settings in memory and in the copy that change_config hands to its callback.
struct StoredGeometry {
  std::optional<std::int32_t> AppConfig::*x;
  std::optional<std::int32_t> AppConfig::*y;
  float AppConfig::*width;
  float AppConfig::*height;
};

std::optional<StoredGeometry> stored_geometry(WindowKind kind) {
  switch (kind) {
    case WindowKind::Main:
      return StoredGeometry{&AppConfig::main_window_x, &AppConfig::main_window_y, &AppConfig::main_window_width,
                            &AppConfig::main_window_height};
    case WindowKind::Settings:
      return StoredGeometry{&AppConfig::settings_window_x, &AppConfig::settings_window_y,
                            &AppConfig::settings_window_width, &AppConfig::settings_window_height};
    case WindowKind::Updater:
      return StoredGeometry{&AppConfig::updater_window_x, &AppConfig::updater_window_y,
                            &AppConfig::updater_window_width, &AppConfig::updater_window_height};
    case WindowKind::ColorPicker: break;
  }
  return std::nullopt;
}

WindowParams persistent_window_params(WindowKind kind, const AppConfig& config,
                                      const std::vector<ScreenRect>& monitors) {
  const auto& rule = window_size_rule(kind);
  // Dereferenced without a test, so `kind` must not be ColorPicker, which has no stored geometry.
  const auto stored = *stored_geometry(kind);
  WindowParams params;
  params.kind = kind;
  params.width = clamp_window_size(config.*stored.width, rule.default_width, rule.min_width, rule.max_width);
  params.height = clamp_window_size(config.*stored.height, rule.default_height, rule.min_height, rule.max_height);
  params.min_width = rule.min_width;
  params.min_height = rule.min_height;
  // Comes after the clamping, because visibility is judged with the size the window will be given,
  // not the stored one.
  params.position = visible_position(config.*stored.x, config.*stored.y, params.width, params.height, monitors);
  params.title = window_title(kind, resolve_language(config.language));
  return params;
}

}  // namespace

const WindowSizeRule& window_size_rule(WindowKind kind) {
  switch (kind) {
    case WindowKind::Main: return kMainWindowSize;
    case WindowKind::Settings: return kSettingsWindowSize;
    case WindowKind::ColorPicker: return kColorPickerWindowSize;
    case WindowKind::Updater: return kUpdaterWindowSize;
  }
  return kMainWindowSize;
}

double clamp_window_size(double stored, double fallback, double low, double high) {
  // std::clamp would hand NaN back unchanged and turn an infinity into a limit instead of the
  // default. With limits 300 and 900, 200 becomes 300 and NaN becomes `fallback`; `low` must not
  // exceed `high`.
  if (!std::isfinite(stored)) return fallback;
  return std::clamp(stored, low, high);
}

WindowParams main_window_params(const AppConfig& config, const std::vector<ScreenRect>& monitors) {
  auto params = persistent_window_params(WindowKind::Main, config, monitors);
  params.visible = true;
  params.html = desktop_page_html(asset_or_empty("main/index.html"), resolve_language(config.language));
  params.window_error = "failed to create main window";
  params.webview_error = "failed to create main WebView";
  return params;
}

WindowParams settings_window_params(const AppConfig& config, const std::vector<ScreenRect>& monitors, bool visible) {
  auto params = persistent_window_params(WindowKind::Settings, config, monitors);
  params.visible = visible;
  params.html = desktop_page_html(asset_or_empty("settings/index.html"), resolve_language(config.language));
  params.window_error = "failed to create settings window";
  params.webview_error = "failed to create settings WebView";
  return params;
}

// Uses the default size and takes `position` as given, without the visibility test. From the
// config it needs the language alone.
WindowParams color_picker_window_params(const AppConfig& config, std::optional<WindowPosition> position) {
  const auto& rule = kColorPickerWindowSize;
  const auto language = resolve_language(config.language);
  WindowParams params;
  params.kind = WindowKind::ColorPicker;
  params.title = window_title(WindowKind::ColorPicker, language);
  params.width = rule.default_width;
  params.height = rule.default_height;
  params.min_width = rule.min_width;
  params.min_height = rule.min_height;
  params.max_width = rule.max_width;
  params.max_height = rule.max_height;
  params.position = position;
  params.visible = true;
  params.resizable = false;
  params.decorated = false;
  params.always_on_top = true;
  params.html = desktop_page_html(asset_or_empty("picker/index.html"), language);
  params.window_error = "failed to create color picker window";
  params.webview_error = "failed to create color picker WebView";
  return params;
}

WindowParams updater_window_params(const AppConfig& config, const std::vector<ScreenRect>& monitors) {
  auto params = persistent_window_params(WindowKind::Updater, config, monitors);
  params.visible = true;
  params.html = desktop_page_html(asset_or_empty("updater/index.html"), resolve_language(config.language));
  params.window_error = "failed to create updater window";
  params.webview_error = "failed to create updater WebView";
  return params;
}

void record_window_geometry(AppState& state, WindowKind kind) {
  if (kind == WindowKind::ColorPicker) return;
  auto& slot = state.slot(kind);
  // An unmapped X window has no place of its own yet; there is nothing to keep.
  if (!slot.window || !slot.window->is_visible() || !slot.window->is_normal()) return;
  const auto size = slot.window->client_size();
  const auto position = slot.window->outer_position();
  auto& geometry = slot.geometry;
  const bool same_size = geometry.width == size.width && geometry.height == size.height;
  // Only a change is saved. The window system reports where it put a
  // window as soon as it is shown; when the window had no place of its
  // own, that is the system's choice, not a move, and nothing to save.
  const bool placed = !geometry.position.has_value();
  if (same_size && (placed || geometry.position == position)) {
    geometry.position = position;
    return;
  }
  geometry.width = size.width;
  geometry.height = size.height;
  geometry.position = position;
  geometry.changed = state.now();
}

void persist_window_geometry(AppState& state, WindowKind kind, bool force) {
  const auto stored = stored_geometry(kind);
  if (!stored) return;
  auto& slot = state.slot(kind);
  if (!slot.window) return;
  if (force) {
    // Takes the current values right away instead of waiting for them to settle; without any
    // recorded change there is still nothing to save.
    if (slot.window->is_normal()) record_window_geometry(state, kind);
    if (!slot.geometry.changed) return;
  } else {
    if (!slot.geometry.changed) return;
    // With changes recorded at 0 and 500 ms, a call at 900 ms returns because only 400 ms have
    // passed, and a call at 1200 ms goes on.
    if (state.now() - *slot.geometry.changed < std::chrono::milliseconds(700)) return;
  }
  // Cleared before the comparison and the save, so one recorded change leads to one attempt at
  // most.
  slot.geometry.changed.reset();

  const auto& rule = window_size_rule(kind);
  const auto width =
      static_cast<float>(clamp_window_size(slot.geometry.width, rule.default_width, rule.min_width, rule.max_width));
  const auto height = static_cast<float>(
      clamp_window_size(slot.geometry.height, rule.default_height, rule.min_height, rule.max_height));
  std::optional<std::int32_t> x, y;
  if (slot.geometry.position) {
    x = slot.geometry.position->x;
    y = slot.geometry.position->y;
  }
  const auto& memory = state.settings();
  constexpr float kEpsilon = 1.1920929e-7f;
  // Unset coordinates equal unset ones. For sizes of 2 or more, neighboring floats lie farther
  // apart than kEpsilon, so the size test amounts to equality; a full match skips the write.
  if (memory.*stored->x == x && memory.*stored->y == y && std::fabs(memory.*stored->width - width) < kEpsilon &&
      std::fabs(memory.*stored->height - height) < kEpsilon) {
    return;
  }
  // The edit and the trailing member pointers name the same four fields; change them together.
  auto saved = change_config(
      state.settings_path, state.settings(),
      [&](AppConfig& fresh) {
        fresh.*stored->x = x;
        fresh.*stored->y = y;
        fresh.*stored->width = width;
        fresh.*stored->height = height;
      },
      stored->x, stored->y, stored->width, stored->height);
  log_failure(state,
              kind == WindowKind::Main ? MessageKey::main_position_save_failed_prefix
                                       : MessageKey::settings_position_save_failed_prefix,
              saved);
}

}  // namespace quillbox
