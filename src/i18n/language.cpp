/*
 * Maps language settings and locale names to UI languages and holds each language's fixed
 * attributes. A setting is first normalized to "System" or a canonical code; resolve_language then
 * parses that code or, for "System", reduces the system's locale name to a language. Both ways end
 * in a language, whatever the input.
 */
#include "i18n/language.hpp"

#include "core/text.hpp"
#include "platform/system_locale.hpp"

namespace quillbox {
namespace {

// Indexed by the value of UiLanguage, so the rows must keep the enum's order; a misplaced row
// would give a language the code and title of another.
constexpr std::array<LanguageAttributes, 10> kAttributes{{
    {"zh-CN", "zh-CN", "简体中文", "羽笺 Quillbox", ""},
    {"zh-TW", "zh-TW", "繁體中文", "羽箋 Quillbox", "/zh-tw"},
    {"en-US", "en", "English", "Quillbox", "/en"},
    {"ja-JP", "ja", "日本語", "Quillbox", "/ja"},
    {"de-DE", "de", "Deutsch", "Quillbox", "/de"},
    {"es-ES", "es", "Español", "Quillbox", "/es"},
    {"fr-FR", "fr", "Français", "Quillbox", "/fr"},
    {"ru-RU", "ru", "Русский", "Quillbox", "/ru"},
    {"ko-KR", "ko", "한국어", "Quillbox", "/ko"},
    {"pt-BR", "pt-BR", "Português (Brasil)", "Quillbox", "/pt-br"},
}};

}  // namespace

const LanguageAttributes& language_attributes(UiLanguage language) {
  return kAttributes[static_cast<std::size_t>(language)];
}

// Unknown text becomes "System" instead of an error: " zh-cn " gives "zh-CN", "xx" gives "System".
std::string normalize_language_setting(std::string_view setting) {
  const auto trimmed = trim(setting);
  if (equals_ignore_ascii_case(trimmed, kSystemLanguageSetting)) return std::string(kSystemLanguageSetting);
  if (auto language = parse_language_code(trimmed)) return std::string(language_code(*language));
  return std::string(kSystemLanguageSetting);
}

std::optional<UiLanguage> parse_language_code(std::string_view text) {
  const auto trimmed = trim(text);
  for (auto language : kAllLanguages) {
    if (equals_ignore_ascii_case(trimmed, language_code(language))) return language;
  }
  return std::nullopt;
}

UiLanguage resolve_language(std::string_view setting) {
  const auto normalized = normalize_language_setting(setting);
  if (normalized == kSystemLanguageSetting) return detect_system_language();
  // The normalized text is a code from the table here, so English is only a guard.
  return parse_language_code(normalized).value_or(UiLanguage::EnUs);
}

UiLanguage language_from_locale_name(std::string_view locale_name) {
  // POSIX names carry an encoding and a modifier ("zh_TW.UTF-8@x"); only the
  // language and territory matter.
  auto name = std::string(trim(locale_name));
  if (auto cut = name.find_first_of(".@"); cut != std::string::npos) name.erase(cut);
  // Tested after the cut, so "C.UTF-8" counts as "C", and before lowercasing, because the
  // comparison is exact.
  if (name.empty() || name == "C" || name == "POSIX") return UiLanguage::EnUs;
  name = ascii_lower(name);
  for (char& ch : name) {
    if (ch == '_') ch = '-';
  }
  auto starts = [&](std::string_view prefix) { return name.rfind(prefix, 0) == 0; };
  auto contains = [&](std::string_view part) { return name.find(part) != std::string::npos; };
  if (starts("zh")) {
    // A region or script mark selects Traditional: "zh-hk" and "zh-hant" give ZhTw, while "zh" and
    // "zh-hans-cn" give ZhCn.
    if (contains("tw") || contains("hk") || contains("mo") || contains("hant")) return UiLanguage::ZhTw;
    return UiLanguage::ZhCn;
  }
  constexpr std::array<std::pair<std::string_view, UiLanguage>, 7> kPrefixes{{
      {"ja", UiLanguage::JaJp},
      {"de", UiLanguage::DeDe},
      {"es", UiLanguage::EsEs},
      {"fr", UiLanguage::FrFr},
      {"ru", UiLanguage::RuRu},
      {"ko", UiLanguage::KoKr},
      {"pt", UiLanguage::PtBr},
  }};
  // Only the start counts, so "pt-pt" gives PtBr and "de-at" gives DeDe.
  for (const auto& [prefix, language] : kPrefixes) {
    if (starts(prefix)) return language;
  }
  return UiLanguage::EnUs;
}

UiLanguage detect_system_language() { return language_from_locale_name(system_locale_name()); }

std::string_view site_language_path(UiLanguage language) { return language_attributes(language).site_path; }

// French with page "/help" gives base_url followed by "/fr/help". Leading slashes of the page are
// dropped because one is added here; base_url is used unchanged and should not end in one.
std::string site_page_url(std::string_view base_url, UiLanguage language, std::string_view page_path) {
  if (base_url.empty()) return {};
  while (!page_path.empty() && page_path.front() == '/') page_path.remove_prefix(1);
  std::string url(base_url);
  url += site_language_path(language);
  url += '/';
  url += page_path;
  return url;
}

}  // namespace quillbox
