#pragma once

// The foreground-window description shown in the main window's status bar,
// read from the X server with the EWMH properties a window manager keeps.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quillbox {

// The line when no window is active (or the display cannot be reached).
inline constexpr std::string_view kNoForegroundWindowText = "[未检测到前台窗口]";
// The title shown for a window without one.
inline constexpr std::string_view kUntitledWindowText = "(无标题)";
// The program shown when the window's process cannot be determined.
inline constexpr std::string_view kUnknownProgramText = "Unknown";

// Well-formed UTF-8 of at most `max_units` UTF-16 code units: each byte
// that is not part of a well-formed sequence becomes U+FFFD, and the text is
// cut at a character boundary, so a character needing a surrogate pair is
// either kept whole or dropped.
std::string cut_to_utf16_units(std::string_view text, std::size_t max_units);

// Describes the active window as
// "[窗口: 0x<id> | <program> | <class> | <title>]": the X window id in
// upper-case hex; the file name of the executable of the window's
// _NET_WM_PID, or "Unknown"; the class part of WM_CLASS (empty when absent);
// _NET_WM_NAME, else WM_NAME, or "(无标题)". Class and title are cut to 255
// UTF-16 units.
//
// The probe has an X connection of its own, opened at the first call on
// `display_name` ($DISPLAY when empty). X errors on that connection (a
// window that vanished while it was read) are absorbed; a lost connection
// gives the no-window line, and the next call connects again. Use it from
// one thread at a time.
class ForegroundProbe {
 public:
  explicit ForegroundProbe(std::string display_name = {});
  ~ForegroundProbe();
  ForegroundProbe(const ForegroundProbe&) = delete;
  ForegroundProbe& operator=(const ForegroundProbe&) = delete;

  std::string describe();

 private:
  struct Connection;
  std::string display_name_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace quillbox
