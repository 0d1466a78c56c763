/*
 * Pins how a language setting or a system locale name is turned into a supported language, and how
 * that language then shapes titles, labels and site addresses. The tests are independent and share
 * no state. The two inputs fall back differently: an unknown setting becomes System, while an
 * unknown locale name becomes English.
 */
#include <gtest/gtest.h>

#include "i18n/language.hpp"

namespace quillbox {
namespace {

// Case and surrounding blanks are ignored, including the ideographic space U+3000, but the
// separator must be a hyphen, so en_US counts as unknown.
TEST(LanguageTest, NormalizesSetting) {
  const std::pair<const char*, const char*> cases[] = {
      {" ZH-cn ", "zh-CN"}, {"system", "System"}, {"SYSTEM", "System"},       {"", "System"},
      {"fr", "System"},     {"pt-br", "pt-BR"},   {"\u3000ja-jp\t", "ja-JP"}, {"en_US", "System"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_language_setting(input), expected) << input;
  EXPECT_EQ(parse_language_code(" ko-kr "), UiLanguage::KoKr);
  // System is a valid setting but names no language, so parsing it as a language code gives no
  // value.
  EXPECT_FALSE(parse_language_code("System"));
}

TEST(LanguageTest, LocaleNamesMapToLanguages) {
  // Chinese is split by region, with TW, HK and MO giving Traditional and SG and CN Simplified.
  // Other languages ignore the region, and the encoding and modifier are dropped, so
  // de_AT.UTF-8@euro is read as German.
  const std::pair<const char*, UiLanguage> cases[] = {
      {"zh_Hant_TW", UiLanguage::ZhTw},
      {"zh-HK", UiLanguage::ZhTw},
      {"zh-MO", UiLanguage::ZhTw},
      {"zh_TW.UTF-8", UiLanguage::ZhTw},
      {"zh-SG", UiLanguage::ZhCn},
      {"zh_CN.UTF-8", UiLanguage::ZhCn},
      {"pt-PT", UiLanguage::PtBr},
      {"es-MX", UiLanguage::EsEs},
      {"it-IT", UiLanguage::EnUs},
      {"en-GB", UiLanguage::EnUs},
      {"de_AT.UTF-8@euro", UiLanguage::DeDe},
      {"ja_JP.eucJP", UiLanguage::JaJp},
      {"ru_RU", UiLanguage::RuRu},
      {"ko_KR.UTF-8", UiLanguage::KoKr},
      {"fr_CA", UiLanguage::FrFr},
      {"C", UiLanguage::EnUs},
      {"C.UTF-8", UiLanguage::EnUs},
      {"POSIX", UiLanguage::EnUs},
      {"", UiLanguage::EnUs},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(language_from_locale_name(name), expected) << name;
}

TEST(LanguageTest, Attributes) {
  EXPECT_EQ(language_attributes(UiLanguage::EnUs).html_lang, "en");
  EXPECT_EQ(language_attributes(UiLanguage::PtBr).label, "Português (Brasil)");
  EXPECT_EQ(language_attributes(UiLanguage::ZhTw).app_title, "羽箋 Quillbox");
  EXPECT_EQ(language_attributes(UiLanguage::KoKr).app_title, "Quillbox");
}

TEST(LanguageTest, SitePagesFollowTheBaseAndTheLanguage) {
  struct Case {
    const char* base;
    UiLanguage language;
    const char* page;
    const char* expected;
  };
  // Simplified Chinese pages sit directly under the base, while the other languages here add a
  // lower-case segment. Leading slashes of the page collapse into one, a missing one is added, and
  // an empty base gives an empty address whatever the page.
  const Case cases[] = {
      {"https://example.org", UiLanguage::EnUs, "/tutorials/fix-lan-connection/",
       "https://example.org/en/tutorials/fix-lan-connection/"},
      {"https://example.org", UiLanguage::ZhCn, "/tutorials/fix-lan-connection/",
       "https://example.org/tutorials/fix-lan-connection/"},
      {"https://example.org", UiLanguage::PtBr, "", "https://example.org/pt-br/"},
      {"https://example.org", UiLanguage::ZhTw, "//x", "https://example.org/zh-tw/x"},
      {"http://192.0.2.7:8080/site", UiLanguage::DeDe, "a/b", "http://192.0.2.7:8080/site/de/a/b"},
      {"", UiLanguage::EnUs, "/tutorials/fix-lan-connection/", ""},
      {"", UiLanguage::ZhCn, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(site_page_url(c.base, c.language, c.page), c.expected)
        << c.base << " " << language_code(c.language) << " " << c.page;
  }
}

}  // namespace
}  // namespace quillbox
