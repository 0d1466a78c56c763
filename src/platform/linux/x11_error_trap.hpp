#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

// X errors turned into values. Xlib's error handlers are process-wide and
// GTK installs its own, which ends the process on any lost connection. While
// a trap is alive on a thread, the errors of its display are collected in
// the trap instead; errors of other connections go on to the handler that
// was in place before.

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace quillbox {

// Keeps the process alive when the connection is lost: Xlib otherwise exits
// once the handlers have run. Call once after opening the display.
void survive_connection_loss(Display* display);

class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(Display* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  const std::vector<XErrorEvent>& errors() const { return errors_; }
  void clear_errors() { errors_.clear(); }
  bool connection_lost() const { return connection_lost_; }

 private:
  static int on_error(Display* display, XErrorEvent* event);
  static int on_io_error(Display* display);

  Display* display_;
  std::vector<XErrorEvent> errors_;
  bool connection_lost_ = false;
  X11ErrorTrap* outer_;
};

// "BadValue (request 135.22)": the error's name and the request that failed.
std::string describe_x_error(const XErrorEvent& error);

}  // namespace quillbox
