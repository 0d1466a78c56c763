#include <gtest/gtest.h>

#include <cstdlib>

#include "build_info/build_info.hpp"
#include "i18n/language.hpp"

namespace quillbox {
namespace {

// Sets the locale variables for one test and restores them afterwards.
class LocaleEnv {
 public:
  LocaleEnv(const char* lc_all, const char* lc_messages, const char* lang) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    set("LC_ALL", lc_all);
    set("LC_MESSAGES", lc_messages);
    set("LANG", lang);
  }
  ~LocaleEnv() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  static void set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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

TEST(LanguageTest, SystemLanguageTakesFirstNonEmptyVariable) {
  {
    LocaleEnv env("", "de_DE.UTF-8", "fr_FR.UTF-8");
    EXPECT_EQ(detect_system_language(), UiLanguage::DeDe);
  }
  {
    LocaleEnv env("ko_KR.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8");
    EXPECT_EQ(detect_system_language(), UiLanguage::KoKr);
  }
  {
    LocaleEnv env(nullptr, nullptr, nullptr);
    EXPECT_EQ(detect_system_language(), UiLanguage::EnUs);
  }
}

TEST(LanguageTest, ResolvesSettingAfreshEachTime) {
  LocaleEnv env(nullptr, nullptr, "zh_TW.UTF-8");
  EXPECT_EQ(resolve_language("System"), UiLanguage::ZhTw);
  EXPECT_EQ(resolve_language("nonsense"), UiLanguage::ZhTw);
  EXPECT_EQ(resolve_language(" ZH-cn "), UiLanguage::ZhCn);
  ::setenv("LANG", "ru_RU.UTF-8", 1);
  EXPECT_EQ(resolve_language("system"), UiLanguage::RuRu);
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
