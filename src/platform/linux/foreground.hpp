#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

// The foreground-window description shown in the main window's status bar,
// read from the X server with the EWMH properties a window manager keeps.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "i18n/text_tables.hpp"

namespace quillbox {

// Describes the active window as
// "[<window label>: 0x<id> | <program> | <class> | <title>]": the X window
// id in upper-case hex; the file name of the executable of the window's
// _NET_WM_PID, or the unknown-program text; the class part of WM_CLASS
// (empty when absent); _NET_WM_NAME, else WM_NAME, or the untitled text.
// Class and title are cut to 255 UTF-16 units. With no active window the
// line is the no-window text.
//
// The probe has an X connection of its own, opened at the first call on
// `display_name` ($DISPLAY when empty). X errors on that connection (a
// window that vanished while it was read) are absorbed; a lost connection
// gives the no-window line, and the next call connects again. Use it from
// one thread at a time.
class ForegroundProbe {
 public:
  explicit ForegroundProbe(std::string display_name = {},
                           ForegroundTexts texts = foreground_texts(detect_system_language()));
  ~ForegroundProbe();
  ForegroundProbe(const ForegroundProbe&) = delete;
  ForegroundProbe& operator=(const ForegroundProbe&) = delete;

  std::string describe();

 private:
  struct Connection;
  std::string display_name_;
  ForegroundTexts texts_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace quillbox
