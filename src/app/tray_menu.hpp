#pragma once

// The tray menu as data, independent of any toolkit: each platform's tray
// shows these items and sends the command of the one chosen.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray_command.hpp"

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
//
// Radio items side by side in one menu form a group: each sends its own
// command, and only the selected one carries the mark (none when the
// stored choice is none of them). The mark shows the stored choice, not the
// last click: the menu is built anew once a choice has taken effect.
struct TrayMenuItem {
  enum class Kind { Command, Radio, Separator, Submenu };
  Kind kind = Kind::Command;
  int id = 0;  // 0 for separators and the submenu
  std::string label;
  bool selected = false;               // Radio items only
  std::vector<TrayMenuItem> children;  // Submenu only

  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

// The menu for a stored Language setting and an effective language code:
// "Show window", a separator, the language submenu (a radio group of
// "System" and the ten languages, the one equal to the setting selected), a
// separator, "Exit and
// open program folder", "Exit". Texts are in the language of `language_code`,
// English when it is not a known code.
std::vector<TrayMenuItem> build_tray_menu(std::string_view language_setting, std::string_view language_code);

// The command a menu item sends; none for any other identifier.
std::optional<TrayCommand> tray_command_for(int id);

// The tip as shown: well-formed UTF-8 of at most 127 UTF-16 units.
std::string tray_tip_text(std::string_view tip);

}  // namespace quillbox
