#pragma once

#include "app/app_event.hpp"
#include "app/tray_command.hpp"
#include "desktop/app_state.hpp"

namespace quillbox {

// One worker report or tray command, drained on a tick.
void handle_app_event(AppState& state, AppEvent event);
void handle_tray_command(AppState& state, TrayCommand command);

}  // namespace quillbox
