#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

// The tray icon and its menu, as a StatusNotifierItem through
// libayatana-appindicator, or as an XEmbed icon when no StatusNotifier host
// takes the item. The indicator lives on the GTK main thread; its menu items
// and clicks send TrayCommands on the tray command channel like any other
// producer.

#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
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

// The GTK menu of the tray menu model (a floating reference). Each group of
// radio items is a GtkRadioMenuItem group whose active item is the selected
// one; when none is, a hidden item of the group holds the mark. Choosing an
// item calls `chosen` with its identifier, and a radio mark goes back to the
// selected item.
GtkWidget* build_gtk_tray_menu(const std::vector<TrayMenuItem>& items, std::function<void(int id)> chosen);

// Creates the indicator (id "quillbox", category application status,
// active, the program's icon, the tip as title) with its menu. Must run on
// the GTK main thread after GTK has opened its display. Fails when no tray
// host is found or GTK has no display.
//
// Menu items send their command on `commands`. A left click, a double click
// and a middle click on the icon send ShowMainWindow; a right click opens
// the menu.
Result<std::unique_ptr<TrayControl>> start_tray(TrayCommandChannel::Sender commands, const std::string& tip,
                                                const std::string& language_setting, const std::string& language_code);

}  // namespace quillbox
