#pragma once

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
#include "core/error.hpp"
#include "platform/tray.hpp"
#include "platform/window_system.hpp"

namespace quillbox {

// Menu item identifiers.
inline constexpr int kTrayShowWindowId = 1001;
inline constexpr int kTrayExitId = 1002;
inline constexpr int kTrayOpenProgramDirectoryAndExitId = 1003;
inline constexpr int kTrayLanguageSystemId = 1100;
inline constexpr int kTrayFirstLanguageId = 1101;  // to 1110, in language order

// The tip is cut to this many UTF-16 units.
inline constexpr std::size_t kTrayTipUnitLimit = 127;

// One entry of the tray menu, independent of any toolkit.
struct TrayMenuItem {
  enum class Kind { Command, Check, Separator, Submenu };
  Kind kind = Kind::Command;
  int id = 0;  // 0 for separators and the submenu
  std::string label;
  bool checked = false;                // Check items only
  std::vector<TrayMenuItem> children;  // Submenu only

  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

// The menu for a stored Language setting and an effective language code:
// "Show window", a separator, the language submenu ("System" and the ten
// languages, the one equal to the setting checked), a separator, "Exit and
// open program folder", "Exit". Texts are in the language of `language_code`,
// English when it is not a known code.
std::vector<TrayMenuItem> build_tray_menu(std::string_view language_setting, std::string_view language_code);

// The command a menu item sends; none for any other identifier.
std::optional<TrayCommand> tray_command_for(int id);

// The tip as shown: well-formed UTF-8 of at most 127 UTF-16 units.
std::string tray_tip_text(std::string_view tip);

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
