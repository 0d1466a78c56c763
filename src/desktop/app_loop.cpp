#include "desktop/app_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "desktop/app_events.hpp"
#include "desktop/app_log.hpp"
#include "desktop/color_picker.hpp"
#include "desktop/main_window.hpp"
#include "desktop/page_commands.hpp"
#include "desktop/settings_commands.hpp"
#include "desktop/ui_state.hpp"
#include "desktop/update_commands.hpp"
#include "desktop/window_geometry.hpp"
#include "desktop/windows.hpp"

namespace quillbox {

void run_tick(AppState& state) {
  for (auto& event : state.events.drain()) handle_app_event(state, std::move(event));

  // Read after the events, so an input mark set just above is not later than this time.
  const auto now = state.now();
  if (state.input_activity && now - *state.input_activity > std::chrono::milliseconds(700)) {
    state.input_activity.reset();
  }

  for (auto& command : state.tray_commands.drain()) handle_tray_command(state, std::move(command));

  const auto& settings = state.settings();
  // An interval of 0 is raised to 100 ms; as the check runs once per tick, the tick period also
  // limits the scan rate.
  const auto period = std::chrono::milliseconds(std::max<std::uint64_t>(settings.scan_interval, 100));
  if (settings.show_status_bar && now - state.last_foreground_scan >= period) {
    if (state.services.describe_foreground) state.foreground_line = state.services.describe_foreground();
    state.last_foreground_scan = now;
  }

  persist_window_geometry(state, WindowKind::Main, false);
  persist_window_geometry(state, WindowKind::Settings, false);
  persist_window_geometry(state, WindowKind::Updater, false);
  push_ui_state(state);
}

void handle_window_event(AppState& state, WindowKind kind, WindowEventKind event) {
  using enum WindowKind;
  switch (event) {
    case WindowEventKind::Moved:
    case WindowEventKind::Resized:
      if (kind != ColorPicker) record_window_geometry(state, kind);
      return;
    case WindowEventKind::FocusGained:
      if (kind == Main || kind == Settings) push_ui_state(state);
      if (kind == ColorPicker) push_picker_state(state);
      if (kind == Updater) push_updater_state(state);
      return;
    case WindowEventKind::CloseRequested:
      switch (kind) {
        case Main:
          persist_window_geometry(state, Main, true);
          if (state.quitting)
            state.exit_requested = true;
          else
            hide_main_window(state);
          return;
        case Settings: cancel_settings(state); return;
        case ColorPicker: close_color_picker(state); return;
        case Updater: hide_updater_window(state); return;
      }
      return;
    case WindowEventKind::PageReloaded: {
      // The new page starts empty: everything is sent to it again.
      state.slot(kind).last_state.clear();
      if (kind == Main) state.last_home_background.clear();
      const auto now = state.now();
      if (!state.page_reload_logged || now - *state.page_reload_logged >= std::chrono::seconds(1)) {
        log_message(state, MessageKey::page_reloaded);
      }
      state.page_reload_logged = now;
      return;
    }
    case WindowEventKind::Destroyed:
      if (kind == Settings) {
        close_color_picker(state);
        drop_window(state, Settings);
        state.settings_shown = false;
      } else if (kind == Updater) {
        drop_window(state, Updater);
      }
      return;
  }
}

}  // namespace quillbox
