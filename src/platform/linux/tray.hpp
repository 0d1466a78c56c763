#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

// The tray icon and its menu, as a StatusNotifierItem through
// libayatana-appindicator (which falls back to an XEmbed icon by itself).
// The indicator lives on the GTK main thread; its menu items send
// TrayCommands on the tray command channel like any other producer.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/tray_command.hpp"
#include "app/tray_menu.hpp"
#include "core/error.hpp"
#include "platform/tray.hpp"
#include "platform/window_system.hpp"

namespace quillbox {

// The language state the menu is built from: the Language setting exactly
// as stored and the effective language code.
struct TrayShared {
  std::mutex mutex;
  std::string language_setting = "System";
  std::string language_code = "en-US";

  void set(std::string setting, std::string code) {
    std::lock_guard lock(mutex);
    language_setting = std::move(setting);
    language_code = std::move(code);
  }
  std::pair<std::string, std::string> get() {
    std::lock_guard lock(mutex);
    return {language_setting, language_code};
  }
};

// Whether anything can show the icon: a StatusNotifierWatcher owns its name
// on the session bus, or an XEmbed tray manager owns the _NET_SYSTEM_TRAY_S<n>
// selection of the default screen of $DISPLAY. Each check gives up after
// about a second.
bool tray_host_available();

// Creates the indicator (id "quillbox", category application status,
// active, the program's icon, the tip as title) with its menu. Must run on
// the GTK main thread after GTK has opened its display. Fails when no tray
// host is found or GTK has no display.
//
// Menu items send their command on `commands`. A middle click on the icon
// (the indicator's secondary activation) sends ShowMainWindow.
Result<std::unique_ptr<TrayControl>> start_tray(TrayCommandChannel::Sender commands, const std::string& tip,
                                                const std::string& language_setting, const std::string& language_code);

}  // namespace quillbox
