#pragma once

#include "desktop/app_state.hpp"
#include "platform/window_system.hpp"

namespace quillbox {

// The periodic duties, every 200 ms: drain the worker reports and tray
// commands, end the receiving status, scan the foreground window, save
// geometry that has been still long enough, push the UI state.
void run_tick(AppState& state);

// What happens to a window, routed by the loop.
void handle_window_event(AppState& state, WindowKind kind, WindowEventKind event);

}  // namespace quillbox
