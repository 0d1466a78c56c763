#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

// Top-level GTK windows, each filled by one WebKitGTK view, and the two
// native dialogs the program shows. Everything here runs on the GTK main
// thread, after GTK has been initialised with a display.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_system.hpp"

namespace quillbox {

// Name of the script message handler behind the page bridge.
inline constexpr const char* kIpcHandlerName = "ipc";

// The helpers WebKitGTK's sandbox runs, at the paths WebKitGTK was built
// to run them from.
struct WebSandboxTools {
  std::filesystem::path bubblewrap = "/usr/bin/bwrap";
  std::filesystem::path dbus_proxy = "/usr/bin/xdg-dbus-proxy";
  // Where the X servers' socket files are.
  std::filesystem::path x11_sockets = "/tmp/.X11-unix";
};

// Whether the web processes can run in bubblewrap here: both helpers are
// installed, bubblewrap can make its namespaces (it cannot in a chroot, or
// in a container without user namespaces) and, on X11, the display has a
// socket file (the sandbox's network namespace reaches neither an abstract
// socket nor TCP). WebKitGTK aborts at the first page otherwise. The reason
// when not.
Result<void> probe_web_sandbox(const WebSandboxTools& tools);

// Makes windows whose views share one web context, with one website data
// manager whose data lies under `data_dir` and whose cache is `cache_dir`
// (empty: "cache" in `data_dir`). The web processes run in the sandbox
// when `probe_web_sandbox` allows it.
//
// Page messages reach the sink from an idle callback of the default main
// context, in the order the page posted them, never from inside WebKit's
// own callback. Window events reach it from the GTK signal handlers:
// configure (Moved, Resized), delete (CloseRequested; GTK does not close the
// window), focus-in (FocusGained) and destroy (Destroyed, only when the
// window is destroyed by anyone but its WebWindow's destructor). A page
// whose web process ended (a crash, the memory limit, a kill) is loaded
// again in a new one, at once or, after an end less than 10 s before, 10 s
// later; PageReloaded follows each new load.
class GtkWindowFactory : public WindowFactory {
 public:
  GtkWindowFactory(WindowEventSink& sink, const std::filesystem::path& data_dir,
                   const std::filesystem::path& cache_dir = {}, const WebSandboxTools& sandbox = {});
  ~GtkWindowFactory() override;
  GtkWindowFactory(const GtkWindowFactory&) = delete;
  GtkWindowFactory& operator=(const GtkWindowFactory&) = delete;

  Result<std::unique_ptr<WebWindow>> create(const WindowParams& params) override;
  std::vector<ScreenRect> monitors() const override;
  std::string runtime_version() const override;
  std::optional<std::string> sandbox_failure() const override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// A modal "open file" dialog (GtkFileChooserNative) titled `title`, with one
// filter named `filter_name` that accepts the extensions (given without the
// dot, such as "png") in any letter case. The chosen local file, or none when
// cancelled.
std::optional<std::filesystem::path> pick_file_native(const std::string& title, const std::string& filter_name,
                                                      const std::vector<std::string>& extensions);

// Opens the default display for GTK if that has not happened yet; false when
// no display can be opened.
bool init_gtk_for_dialog();

// A modal error message box without a parent and with one OK button; returns
// once it is closed.
void show_error_dialog(const std::string& title, const std::string& body);

}  // namespace quillbox
