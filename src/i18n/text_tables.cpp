/*
 * Loads the texts of the UI languages from embedded JSON files and answers lookups from them. The
 * first lookup loads every language into one static array that then stays unchanged until the
 * program ends, so the views and references handed out remain valid that long. UI texts, host
 * messages and the access-denied texts fall back to English; the other single texts and the pad
 * names come from the language's own table alone and may be empty.
 */
#include "i18n/text_tables.hpp"

#include "core/assets.hpp"
#include "core/text.hpp"

namespace quillbox {
namespace {

// Made from the same list as MessageKey, so entry i is the spelling of enum value i. The loader
// uses these names as the JSON keys, so renaming a key in the list means renaming it in the
// language files too.
constexpr std::array<std::string_view, kMessageKeyCount> kMessageKeyNames{
#define QUILLBOX_MESSAGE_KEY_NAME(name) #name,
    QUILLBOX_MESSAGE_KEYS(QUILLBOX_MESSAGE_KEY_NAME)
#undef QUILLBOX_MESSAGE_KEY_NAME
};

struct LanguageTables {
  std::vector<std::pair<std::string, std::string>> ui;
  std::array<std::string, kMessageKeyCount> host;
  // Tells a missing message from one that is present but empty; only a missing one falls back to
  // English.
  std::array<bool, kMessageKeyCount> has_host{};
  std::string log_cleared, log_initial, status_stopped, status_receiving, foreground_detecting, default_clear_button,
      running_prefix, running_suffix, access_denied_title, access_denied_message;
  std::string startup_failed_prefix, startup_failed_advice;
  ForegroundTexts foreground;
  std::vector<std::string> pad_names;
};

// Gives "" when the object is no object, the member is missing or it is not a string, so one bad
// member does not disturb the others.
std::string string_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads one embedded language file. The files are checked by the tests; a
// damaged one leaves its table empty so lookups fall back to English.
LanguageTables load_language(UiLanguage language) {
  LanguageTables tables;
  const auto name = "i18n/" + std::string(language_code(language)) + ".json";
  auto data = embedded_asset(name);
  if (!data) return tables;
  auto parsed = parse_json(*data);
  if (!parsed || !parsed->is_object()) return tables;
  const Json& root = *parsed;

  if (auto ui = root.find("uiText"); ui != root.end() && ui->is_object()) {
    for (const auto& [key, value] : ui->items()) {
      // A value that is not a string is skipped, which leaves its key to the English fallback.
      if (value.is_string()) tables.ui.emplace_back(key, value.get<std::string>());
    }
  }
  if (auto host = root.find("hostMessages"); host != root.end() && host->is_object()) {
    // Walks the known keys rather than the file's members, so unknown members are ignored and slot
    // i belongs to MessageKey value i.
    for (std::size_t i = 0; i < kMessageKeyCount; ++i) {
      auto it = host->find(std::string(kMessageKeyNames[i]));
      if (it != host->end() && it->is_string()) {
        tables.host[i] = it->get<std::string>();
        tables.has_host[i] = true;
      }
    }
  }
  // A missing object is replaced by an empty one, and string_member copes with a value of another
  // type, so in both cases the texts below simply become empty.
  const Json single = root.value("singleTexts", Json::object());
  tables.log_cleared = string_member(single, "logCleared");
  tables.log_initial = string_member(single, "logInitial");
  tables.status_stopped = string_member(single, "statusStopped");
  tables.status_receiving = string_member(single, "statusReceiving");
  tables.foreground_detecting = string_member(single, "foregroundDetecting");
  tables.default_clear_button = string_member(single, "defaultClearButton");
  tables.running_prefix = string_member(single, "statusRunningPrefix");
  tables.running_suffix = string_member(single, "statusRunningSuffix");
  tables.startup_failed_prefix = string_member(single, "startupFailedPrefix");
  tables.startup_failed_advice = string_member(single, "startupFailedAdvice");
  tables.foreground.no_window = string_member(single, "foregroundNoWindow");
  tables.foreground.untitled = string_member(single, "foregroundUntitled");
  tables.foreground.unknown_program = string_member(single, "foregroundUnknownProgram");
  tables.foreground.window_label = string_member(single, "foregroundWindowLabel");
  const Json denied = root.value("accessDenied", Json::object());
  tables.access_denied_title = string_member(denied, "title");
  tables.access_denied_message = string_member(denied, "message");
  if (auto names = root.find("shortcutPadNames"); names != root.end() && names->is_array()) {
    // An entry that is not a string keeps its place as an empty name, so later names stay in their
    // slots: ["A", 5, "B"] gives "A", "", "B".
    for (const auto& value : *names) tables.pad_names.push_back(value.is_string() ? value.get<std::string>() : "");
  }
  return tables;
}

// The language runs the initializer of a local static once, even when several threads arrive
// together. load_language must not call this function, since re-entering the initializer is
// undefined behavior.
const LanguageTables& tables(UiLanguage language) {
  static const std::array<LanguageTables, 10> all = [] {
    std::array<LanguageTables, 10> loaded;
    for (auto language : kAllLanguages) loaded[static_cast<std::size_t>(language)] = load_language(language);
    return loaded;
  }();
  return all[static_cast<std::size_t>(language)];
}

// A linear search in which the first match wins. A key with an empty text is found too, so it does
// not fall back to English.
const std::string* find_ui(UiLanguage language, TextKey key) {
  for (const auto& [k, text] : tables(language).ui) {
    if (k == key) return &text;
  }
  return nullptr;
}

}  // namespace

std::string_view message_key_name(MessageKey key) { return kMessageKeyNames[static_cast<std::size_t>(key)]; }

std::string_view lookup_text(UiLanguage language, TextKey key) {
  if (const auto* text = find_ui(language, key)) return *text;
  if (const auto* text = find_ui(UiLanguage::EnUs, key)) return *text;
  return {};
}

std::string_view host_message(UiLanguage language, MessageKey key) {
  const auto index = static_cast<std::size_t>(key);
  const auto& own = tables(language);
  if (own.has_host[index]) return own.host[index];
  // When English lacks the message as well, its slot is still the empty string it was created
  // with.
  return tables(UiLanguage::EnUs).host[index];
}

// The setting is resolved on each call, so "System" asks for the system's locale every time.
std::string_view host_message(std::string_view language_setting, MessageKey key) {
  return host_message(resolve_language(language_setting), key);
}

Json build_ui_text(UiLanguage language) {
  Json text = Json::object();
  // English goes in first and the language's own texts overwrite it: English {a: "A", b: "B"} with
  // own {b: "C"} gives {a: "A", b: "C"}. Keys found only in the own table are added too.
  for (const auto& [key, value] : tables(UiLanguage::EnUs).ui) text[key] = value;
  if (language != UiLanguage::EnUs) {
    for (const auto& [key, value] : tables(language).ui) text[key] = value;
  }
  return text;
}

const std::vector<std::pair<std::string, std::string>>& ui_text_table(UiLanguage language) {
  return tables(language).ui;
}

std::string_view log_cleared_text(UiLanguage language) { return tables(language).log_cleared; }
std::string_view log_initial_text(UiLanguage language) { return tables(language).log_initial; }
std::string_view status_stopped_text(UiLanguage language) { return tables(language).status_stopped; }
std::string_view status_receiving_text(UiLanguage language) { return tables(language).status_receiving; }
std::string_view foreground_detecting_text(UiLanguage language) { return tables(language).foreground_detecting; }
std::string_view startup_failed_prefix_text(UiLanguage language) { return tables(language).startup_failed_prefix; }
std::string_view startup_failed_advice_text(UiLanguage language) { return tables(language).startup_failed_advice; }
const ForegroundTexts& foreground_texts(UiLanguage language) { return tables(language).foreground; }
std::string_view default_clear_button_text(UiLanguage language) { return tables(language).default_clear_button; }

// The count stands as plain digits between the two texts, with no separate singular form; any
// spaces must be part of the prefix and suffix.
std::string format_running_status(UiLanguage language, std::size_t connections) {
  const auto& t = tables(language);
  return t.running_prefix + std::to_string(connections) + t.running_suffix;
}

std::string localize_clear_button_text(std::string_view configured, UiLanguage language) {
  const auto trimmed = trim(configured);
  if (trimmed.empty()) return std::string(default_clear_button_text(language));
  for (auto other : kAllLanguages) {
    // A label equal to the default of any language counts as not customized, so a stored German
    // default appears as the French one on a French page.
    if (trimmed == default_clear_button_text(other)) return std::string(default_clear_button_text(language));
  }
  // A custom label is returned as configured, with its surrounding space.
  return std::string(configured);
}

std::string_view access_denied_title(UiLanguage language) {
  // Here an empty text counts as missing, unlike with the host messages.
  const auto& own = tables(language).access_denied_title;
  return own.empty() ? std::string_view(tables(UiLanguage::EnUs).access_denied_title) : std::string_view(own);
}

std::string_view access_denied_message(UiLanguage language) {
  const auto& own = tables(language).access_denied_message;
  return own.empty() ? std::string_view(tables(UiLanguage::EnUs).access_denied_message) : std::string_view(own);
}

const std::vector<std::string>& default_shortcut_pad_names(UiLanguage language) { return tables(language).pad_names; }

}  // namespace quillbox
