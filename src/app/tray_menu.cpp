/*
 * Builds the tray menu as a tree of plain items and turns a chosen item's id back into a command.
 * Both directions derive a language's id from its position in kAllLanguages, so they agree without
 * a shared table. Nothing is kept between calls: the marks and texts come from the two arguments
 * alone.
 */
#include "app/tray_menu.hpp"

#include "core/utf16_cut.hpp"
#include "i18n/language.hpp"
#include "i18n/text_tables.hpp"

namespace quillbox {
namespace {

TrayMenuItem command_item(int id, std::string label) {
  return {TrayMenuItem::Kind::Command, id, std::move(label), false, {}};
}

TrayMenuItem separator() { return {TrayMenuItem::Kind::Separator, 0, {}, false, {}}; }

}  // namespace

std::vector<TrayMenuItem> build_tray_menu(std::string_view language_setting, std::string_view language_code) {
  const UiLanguage language = parse_language_code(language_code).value_or(UiLanguage::EnUs);
  TrayMenuItem languages{TrayMenuItem::Kind::Submenu, 0, std::string(lookup_text(language, "language")), false, {}};
  languages.children.push_back({TrayMenuItem::Kind::Radio,
                                kTrayLanguageSystemId,
                                std::string(kSystemLanguageSetting),
                                language_setting == kSystemLanguageSetting,
                                {}});
  // Ids follow the order of kAllLanguages, and tray_command_for undoes this by subtraction, so
  // both must walk the same list. The third language gets 1103, and 1103 - 1101 gives index 2
  // again.
  int id = kTrayFirstLanguageId;
  for (UiLanguage each : kAllLanguages) {
    const auto& attributes = language_attributes(each);
    languages.children.push_back(
        {TrayMenuItem::Kind::Radio, id++, std::string(attributes.label), language_setting == attributes.code, {}});
  }
  return {
      command_item(kTrayShowWindowId, std::string(lookup_text(language, "trayShowWindow"))),
      separator(),
      std::move(languages),
      separator(),
      command_item(kTrayOpenProgramDirectoryAndExitId,
                   std::string(lookup_text(language, "trayOpenProgramDirectoryAndExit"))),
      command_item(kTrayExitId, std::string(lookup_text(language, "trayExit"))),
  };
}

std::optional<TrayCommand> tray_command_for(int id) {
  switch (id) {
    case kTrayShowWindowId: return tray_command::ShowMainWindow{};
    case kTrayExitId: return tray_command::Exit{};
    case kTrayOpenProgramDirectoryAndExitId: return tray_command::OpenProgramDirectoryAndExit{};
    case kTrayLanguageSystemId: return tray_command::SetLanguage{std::string(kSystemLanguageSetting)};
    default: break;
  }
  const int index = id - kTrayFirstLanguageId;
  // The lower bound has to hold before the cast to std::size_t: id 1000 gives -101, which would
  // turn into a huge index. The fixed ids, 1100 among them, have already returned from the switch.
  if (index >= 0 && index < static_cast<int>(kAllLanguages.size())) {
    return tray_command::SetLanguage{std::string(language_code(kAllLanguages[static_cast<std::size_t>(index)]))};
  }
  return std::nullopt;
}

std::string tray_tip_text(std::string_view tip) { return cut_to_utf16_units(tip, kTrayTipUnitLimit); }

}  // namespace quillbox
