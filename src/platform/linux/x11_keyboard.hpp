#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

#include <chrono>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "platform/keyboard.hpp"

namespace quillbox {

// Tuning of the X11 keyboard; the defaults suit a desktop.
struct X11KeyboardOptions {
  // A spare keycode holding a character the keymap lacks is rebound only
  // once the focused window has processed its last use. Windows that answer
  // the _NET_WM_PING protocol confirm that; for the others the last use
  // must be at least this old.
  std::chrono::milliseconds reuse_margin{150};
  // Longest wait for a window that answers pings to confirm a use before the
  // keycode is taken anyway (a hung window); also the longest wait for
  // another X connection of the focused client to confirm a new binding.
  std::chrono::milliseconds confirm_timeout{5000};
  // Spare keycodes go back to NoSymbol after this long without any call.
  std::chrono::milliseconds restore_after{1000};
};

// Keyboard input through the XTest extension on an X connection of its own:
// `display_name`, or $DISPLAY when it is empty. Fails when the display
// cannot be opened or lacks the XTest or XKEYBOARD extension.
Result<std::unique_ptr<Keyboard>> create_x11_keyboard(std::string_view display_name = {});
Result<std::unique_ptr<Keyboard>> create_x11_keyboard(std::string_view display_name, const X11KeyboardOptions& options);

}  // namespace quillbox
