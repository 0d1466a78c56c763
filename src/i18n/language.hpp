#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillbox {

// The ten UI languages, in the order every language list shows them.
enum class UiLanguage : std::uint8_t { ZhCn, ZhTw, EnUs, JaJp, DeDe, EsEs, FrFr, RuRu, KoKr, PtBr };

inline constexpr std::array<UiLanguage, 10> kAllLanguages{
    UiLanguage::ZhCn, UiLanguage::ZhTw, UiLanguage::EnUs, UiLanguage::JaJp, UiLanguage::DeDe,
    UiLanguage::EsEs, UiLanguage::FrFr, UiLanguage::RuRu, UiLanguage::KoKr, UiLanguage::PtBr};

inline constexpr std::string_view kSystemLanguageSetting = "System";

struct LanguageAttributes {
  std::string_view code;       // the setting value, e.g. "zh-CN"
  std::string_view html_lang;  // the document language attribute
  std::string_view label;      // the native name shown in language lists
  std::string_view app_title;  // product title
  std::string_view site_path;  // path of the language's pages on the web site
};

const LanguageAttributes& language_attributes(UiLanguage language);
inline std::string_view language_code(UiLanguage language) { return language_attributes(language).code; }

// "System" or the canonical code of one of the ten languages.
std::string normalize_language_setting(std::string_view setting);

// The language whose code matches, ignoring ASCII case and surrounding space.
std::optional<UiLanguage> parse_language_code(std::string_view text);

// The effective language for a `Language` setting; never fails.
UiLanguage resolve_language(std::string_view setting);

// The language of the user's UI locale as the system names it.
UiLanguage detect_system_language();

// Maps a locale name ("zh_TW.UTF-8", "pt-PT", "C") to a UI language.
UiLanguage language_from_locale_name(std::string_view locale_name);

std::string_view site_language_path(UiLanguage language);

// Absolute address of a page of the web site at `base_url` in the given
// language; empty when there is no site (`base_url` empty).
std::string site_page_url(std::string_view base_url, UiLanguage language, std::string_view page_path);

}  // namespace quillbox
