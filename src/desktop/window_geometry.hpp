#pragma once

#include <optional>
#include <vector>

#include "config/app_config.hpp"
#include "desktop/app_state.hpp"
#include "platform/window_system.hpp"

namespace quillbox {

// The size rules of a window, from the settings model.
const WindowSizeRule& window_size_rule(WindowKind kind);

// A stored size: the default when not finite, else clamped into range.
double clamp_window_size(double stored, double fallback, double low, double high);

// Creation parameters of the main and settings windows from the settings;
// stored positions are used only when they are visible on a monitor.
WindowParams main_window_params(const AppConfig& config, const std::vector<ScreenRect>& monitors);
WindowParams settings_window_params(const AppConfig& config, const std::vector<ScreenRect>& monitors, bool visible);
// The picker: fixed size, frameless, above the others, shown at once.
WindowParams color_picker_window_params(const AppConfig& config, std::optional<WindowPosition> position);
WindowParams updater_window_params(const AppConfig& config, const std::vector<ScreenRect>& monitors);

// Record on move/resize while the window is in its normal state; save once
// it has been still for 0.7 s, or at once when forced.
void record_window_geometry(AppState& state, WindowKind kind);
void persist_window_geometry(AppState& state, WindowKind kind, bool force);

}  // namespace quillbox
