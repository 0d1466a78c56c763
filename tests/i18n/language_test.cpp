#include <gtest/gtest.h>

#include "build_info/build_info.hpp"
#include "i18n/language.hpp"

namespace quillbox {
namespace {

TEST(LanguageTest, NormalizesSetting) {
  const std::pair<const char*, const char*> cases[] = {
      {" ZH-cn ", "zh-CN"}, {"system", "System"}, {"SYSTEM", "System"},       {"", "System"},
      {"fr", "System"},     {"pt-br", "pt-BR"},   {"\u3000ja-jp\t", "ja-JP"}, {"en_US", "System"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_language_setting(input), expected) << input;
  EXPECT_EQ(parse_language_code(" ko-kr "), UiLanguage::KoKr);
  EXPECT_FALSE(parse_language_code("System"));
}

TEST(LanguageTest, LocaleNamesMapToLanguages) {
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

TEST(LanguageTest, AttributesAndSiteLinks) {
  EXPECT_EQ(language_attributes(UiLanguage::EnUs).html_lang, "en");
  EXPECT_EQ(language_attributes(UiLanguage::PtBr).label, "Português (Brasil)");
  EXPECT_EQ(language_attributes(UiLanguage::ZhTw).app_title, "羽箋 Quillbox");
  EXPECT_EQ(language_attributes(UiLanguage::KoKr).app_title, "Quillbox");
  const std::string base(build_info::kSiteBaseUrl);
  EXPECT_EQ(site_page_url(UiLanguage::EnUs, "/tutorials/fix-lan-connection/"),
            base + "/en/tutorials/fix-lan-connection/");
  EXPECT_EQ(site_page_url(UiLanguage::ZhCn, "/tutorials/fix-lan-connection/"), base + "/tutorials/fix-lan-connection/");
  EXPECT_EQ(site_page_url(UiLanguage::PtBr, ""), base + "/pt-br/");
  EXPECT_EQ(site_page_url(UiLanguage::ZhTw, "//x"), base + "/zh-tw/x");
}

}  // namespace
}  // namespace quillbox
