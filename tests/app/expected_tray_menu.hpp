/*
 * Gives the tray tests a hand-written menu to compare with the built one, and turns menus and
 * commands into short texts for comparisons and failure output. The expected menu fixes the item
 * order, the ids and the language labels, while callers supply the translated texts and the value
 * to mark. The printer sits in the item's own namespace because GoogleTest finds it there by
 * argument-dependent lookup.
 */
#pragma once

// The tray menu as the tests expect it, and the commands as short texts.

#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/tray_menu.hpp"

namespace quillbox {

// Failures show menus as text.
inline void PrintTo(const TrayMenuItem& item, std::ostream* out) {
  // Indexed by the numeric value of the kind, so the order here must match the enumerators.
  static constexpr const char* kKinds[] = {"command", "radio", "separator", "submenu"};
  *out << kKinds[static_cast<int>(item.kind)] << " " << item.id << " '" << item.label << "'"
       << (item.selected ? " selected" : "");
  if (item.children.empty()) return;
  *out << " {";
  // Submenu entries are printed by the same function, inside braces.
  for (const auto& child : item.children) {
    *out << " ";
    PrintTo(child, out);
    *out << ";";
  }
  *out << " }";
}

}  // namespace quillbox

namespace quillbox::testing {

inline TrayMenuItem radio(int id, const char* label, bool selected) {
  return {TrayMenuItem::Kind::Radio, id, label, selected, {}};
}

// A selected_value that equals none of the stored values, such as an empty one, leaves all
// languages unmarked.
inline std::vector<TrayMenuItem> expected_menu(const char* show, const char* language, const char* open_folder,
                                               const char* exit, const std::string& selected_value) {
  // The order decides the ids: System gets 1100, en-US as the fourth gets 1103 and pt-BR as the
  // last gets 1110.
  const std::vector<std::pair<const char*, const char*>> languages = {
      {"System", "System"}, {"zh-CN", "简体中文"}, {"zh-TW", "繁體中文"},          {"en-US", "English"},
      {"ja-JP", "日本語"},  {"de-DE", "Deutsch"},  {"es-ES", "Español"},           {"fr-FR", "Français"},
      {"ru-RU", "Русский"}, {"ko-KR", "한국어"},   {"pt-BR", "Português (Brasil)"}};
  TrayMenuItem submenu{TrayMenuItem::Kind::Submenu, 0, language, false, {}};
  int id = 1100;
  // The comparison is with the stored value, not the label, and is case-sensitive.
  for (const auto& [value, label] : languages) submenu.children.push_back(radio(id++, label, value == selected_value));
  return {{TrayMenuItem::Kind::Command, 1001, show, false, {}},
          {TrayMenuItem::Kind::Separator, 0, "", false, {}},
          submenu,
          {TrayMenuItem::Kind::Separator, 0, "", false, {}},
          {TrayMenuItem::Kind::Command, 1003, open_folder, false, {}},
          {TrayMenuItem::Kind::Command, 1002, exit, false, {}}};
}

inline std::vector<TrayMenuItem> english_menu(const std::string& selected_value) {
  return expected_menu("Show window", "Language", "Exit and open program folder", "Exit", selected_value);
}

// An id without a command reads as "none", so tests can compare it like the others.
inline std::string describe(const std::optional<TrayCommand>& command) {
  if (!command) return "none";
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        // Only the branch for the held type is compiled, which lets c.language appear although
        // other commands need not have it.
        if constexpr (std::is_same_v<T, tray_command::ShowMainWindow>) return "show";
        if constexpr (std::is_same_v<T, tray_command::SetLanguage>) return "language " + c.language;
        if constexpr (std::is_same_v<T, tray_command::OpenProgramDirectoryAndExit>) return "open-folder";
        if constexpr (std::is_same_v<T, tray_command::Exit>) return "exit";
      },
      *command);
}

}  // namespace quillbox::testing
