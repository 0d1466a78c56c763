#pragma once

// The window system as the desktop logic sees it: top-level windows that
// each hold one web view, their events and the monitors.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "core/error.hpp"

namespace quillbox {

// Which window a page message or window event belongs to.
enum class WindowKind : std::uint8_t { Main = 0, Settings = 1, ColorPicker = 2, Updater = 3 };
inline constexpr std::size_t kWindowKindCount = 4;

struct WindowPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

struct ClientSize {
  double width = 0;
  double height = 0;
};

// One native top-level window filled by one web view.
class WebWindow {
 public:
  virtual ~WebWindow() = default;
  // Runs one script in the page; its result and any failure are ignored.
  virtual void evaluate_script(const std::string& script) = 0;
  virtual void set_title(const std::string& title) = 0;
  // Maps the window without taking the focus.
  virtual void show() = 0;
  // Maps the window, un-minimizes it and gives it the focus.
  virtual void present() = 0;
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  // Neither minimized nor maximized (nor full screen).
  virtual bool is_normal() const = 0;
  // Client area in the units WindowParams sizes are given in (logical
  // units, which a scaled desktop draws with more pixels each), so that a
  // size read here and given back makes the same window again.
  virtual ClientSize client_size() const = 0;
  // Outer position in screen pixels.
  virtual WindowPosition outer_position() const = 0;
  // Moves the window with the pointer, as a press on its title bar would,
  // until the button that is down now is released; nothing when no button
  // is down.
  virtual void begin_move_drag() = 0;
};

// How a window is made.
struct WindowParams {
  WindowKind kind = WindowKind::Main;
  std::string title;
  double width = 0;  // logical inner size, already clamped
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<WindowPosition> position;  // none: the system places it
  bool visible = true;
  bool resizable = true;
  bool decorated = true;
  bool always_on_top = false;
  std::string html;  // the page, loaded as a document text
  // First words of a creation error, e.g. "failed to create main window".
  std::string window_error;
  std::string webview_error;
};

// PageReloaded: the page's web process ended and the page was loaded anew.
enum class WindowEventKind { Moved, Resized, CloseRequested, Destroyed, FocusGained, PageReloaded };

// Where the window system delivers what happens to the windows. Both calls
// come on the main thread from the event loop, never from inside a web
// view callback.
class WindowEventSink {
 public:
  virtual ~WindowEventSink() = default;
  virtual void on_page_message(WindowKind kind, std::string text) = 0;
  virtual void on_window_event(WindowKind kind, WindowEventKind event) = 0;
};

class WindowFactory {
 public:
  virtual ~WindowFactory() = default;
  // Errors carry params.window_error or params.webview_error as their message.
  virtual Result<std::unique_ptr<WebWindow>> create(const WindowParams& params) = 0;
  // Full bounds of every monitor, in screen pixels.
  virtual std::vector<ScreenRect> monitors() const = 0;
  // "WebKitGTK " + version, or "unavailable (" + reason + ")".
  virtual std::string runtime_version() const = 0;
  // Why the pages run without the system's sandbox for web content; none
  // when they run in it.
  virtual std::optional<std::string> sandbox_failure() const = 0;
};

}  // namespace quillbox
