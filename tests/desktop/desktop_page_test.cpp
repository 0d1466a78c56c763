// The desktop pages as their web views load them: the embedded page with
// its language and texts written in.

#include "desktop/desktop_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/json.hpp"
#include "desktop/window_geometry.hpp"
#include "i18n/text_tables.hpp"

namespace quillbox {
namespace {

constexpr std::string_view kPrefix = "<script>window.QUILLBOX_PAGE_TEXT = ";

// The injected object, read back as JSON; null when there is none.
Json injected(const std::string& html) {
  const auto begin = html.find(kPrefix);
  if (begin == std::string::npos) return nullptr;
  const auto from = begin + kPrefix.size();
  const auto end = html.find(";</script>", from);
  auto parsed = parse_json(std::string_view(html).substr(from, end - from));
  return parsed ? parsed.value() : Json("unparsable");
}

TEST(DesktopPageTest, TextsGoIntoTheHeadOnly) {
  const auto html =
      desktop_page_html("<html><head><title></title></head><body></body></html></head>", UiLanguage::DeDe);
  const auto script = html.find(kPrefix);
  ASSERT_NE(script, std::string::npos);
  EXPECT_LT(script, html.find("</head>"));
  EXPECT_TRUE(html.ends_with(";</script></head><body></body></html></head>"));
  const auto texts = injected(html);
  EXPECT_EQ(texts["language"], "de-DE");
  EXPECT_EQ(texts["htmlLang"], "de");
  EXPECT_EQ(texts["appTitle"], std::string(language_attributes(UiLanguage::DeDe).app_title));
  EXPECT_EQ(texts["uiText"], build_ui_text(UiLanguage::DeDe));
  EXPECT_EQ(texts["statusMessage"], std::string(status_stopped_text(UiLanguage::DeDe)));
  EXPECT_EQ(texts["logText"], std::string(log_initial_text(UiLanguage::DeDe)));
  EXPECT_EQ(texts["foregroundWindow"], std::string(foreground_detecting_text(UiLanguage::DeDe)));
  EXPECT_EQ(texts["protectionLocked"], true);

  EXPECT_EQ(desktop_page_html("<p>no head</p>", UiLanguage::EnUs), "<p>no head</p>");
}

TEST(DesktopPageTest, WindowsLoadTheirPageInTheSettingsLanguageWithoutTextsOfTheirOwn) {
  ::setenv("LANG", "en_US.UTF-8", 1);
  AppConfig config = AppConfig::defaults();
  const struct {
    const char* language;
    const char* html_lang;
  } cases[] = {{"zh-CN", "zh-CN"}, {"en-US", "en"}, {"ja-JP", "ja"}};
  for (const auto& c : cases) {
    config.language = c.language;
    for (const auto& params : {main_window_params(config, {}), settings_window_params(config, {}, false)}) {
      const auto& html = params.html;
      const auto texts = injected(html);
      EXPECT_EQ(texts["language"], c.language) << html.substr(0, 80);
      EXPECT_EQ(texts["htmlLang"], c.html_lang);
      // Only the injected object carries language: the page around it is
      // plain ASCII, so no built-in text can show instead of the table's.
      const auto script = html.find(kPrefix);
      const auto end = html.find("</script>", script);
      for (const auto& part : {html.substr(0, script), html.substr(end)}) {
        EXPECT_TRUE(std::all_of(part.begin(), part.end(), [](char ch) { return (ch & 0x80) == 0; }))
            << c.language << " " << params.title;
      }
    }
  }
}

}  // namespace
}  // namespace quillbox
