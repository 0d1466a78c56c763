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

// Makes windows whose views share one web context, with one website data
// manager whose data and cache directories lie under `data_dir`.
//
// Page messages reach the sink from an idle callback of the default main
// context, in the order the page posted them, never from inside WebKit's
// own callback. Window events reach it from the GTK signal handlers:
// configure (Moved, Resized), delete (CloseRequested; GTK does not close the
// window), focus-in (FocusGained) and destroy (Destroyed, only when the
// window is destroyed by anyone but its WebWindow's destructor).
class GtkWindowFactory : public WindowFactory {
 public:
  GtkWindowFactory(WindowEventSink& sink, std::filesystem::path data_dir);
  ~GtkWindowFactory() override;
  GtkWindowFactory(const GtkWindowFactory&) = delete;
  GtkWindowFactory& operator=(const GtkWindowFactory&) = delete;

  Result<std::unique_ptr<WebWindow>> create(const WindowParams& params) override;
  std::vector<ScreenRect> monitors() const override;
  std::string runtime_version() const override;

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
