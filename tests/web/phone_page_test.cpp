#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json.hpp"
#include "i18n/text_tables.hpp"
#include "support/temp_dir.hpp"
#include "web/phone_page.hpp"

namespace quillbox {
namespace {

using testing::TempDir;
using testing::write_text;

class PhonePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "en_US.UTF-8", 1);
    config_ = AppConfig::defaults();
  }
  static std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
  }
  AppConfig config_;
};

TEST_F(PhonePageTest, BuiltInPageCarriesTheTemplateTexts) {
  const std::string page(builtin_phone_page());
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(count(page, "<title>Quillbox</title>"), 1u);
  EXPECT_EQ(count(page, "<html lang=\"zh-CN\">"), 1u);
  EXPECT_EQ(count(page, "<h1>Quillbox</h1>"), 1u);
  EXPECT_EQ(count(page, "正在连接电脑..."), 2u);
  EXPECT_EQ(count(page, ">清除输入框</span>"), 1u);
  EXPECT_EQ(count(page, ">正在连接...</span>"), 1u);
  EXPECT_GE(count(page, "</head>"), 1u);
}

TEST_F(PhonePageTest, EnglishDefaultPage) {
  config_.language = "en-US";
  const auto page = build_phone_page(config_, builtin_phone_page());
  EXPECT_NE(page.find("<title>Quillbox</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Quillbox</h1>"), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_EQ(count(page, "Connecting to PC..."), 3u);  // placeholder, fallback table, uiText
  EXPECT_EQ(page.find("正在连接电脑..."), std::string::npos);
  EXPECT_NE(page.find(">Clear input</span>"), std::string::npos);
  EXPECT_NE(page.find(">Connecting...</span>"), std::string::npos);
}

TEST_F(PhonePageTest, ReplacementsOnASmallTemplate) {
  config_.language = "de-DE";
  config_.web_title = "R&D <Team>";
  config_.web_clear_text = "Go";
  config_.show_web_clear_icon = true;
  config_.debounce_ms = 250;
  const std::string page_template =
      "<html lang=\"zh-CN\"><head><title>Rado vo DA</title></head><body><h1>Quillbox</h1>"
      "<span>正在连接电脑...</span><span>x>清除输入框</span><span>y>正在连接...</span></body></html></head>";
  const auto page = build_phone_page(config_, page_template);
  EXPECT_NE(page.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(page.find("<title>R&amp;D &lt;Team&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>R&amp;D &lt;Team&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find(std::string("<span>") + std::string(lookup_text(UiLanguage::DeDe, "mobileConnecting"))),
            std::string::npos);
  EXPECT_NE(page.find("x>Eingabe löschen</span>"), std::string::npos);  // the language's default, not "Go"
  // The blocks go before the first </head> only.
  const auto style = page.find("<style>\n");
  const auto script = page.find("<script>window.LANGUAGE = \"de-DE\"; window.HTML_LANG = \"de\"; ");
  const auto head = page.find("</head>");
  ASSERT_NE(style, std::string::npos);
  ASSERT_NE(script, std::string::npos);
  EXPECT_LT(style, script);
  EXPECT_LT(script, head);
  EXPECT_EQ(count(page, "<script>"), 1u);
  EXPECT_TRUE(page.ends_with("</html></head>"));
  EXPECT_NE(page.find("window.WEB_CLEAR_TEXT = \"Go\"; window.SHOW_WEB_CLEAR_ICON = true; window.DEBOUNCE_MS = 250; "
                      "window.TEXT_RULES = []; window.SHORTCUT_PAD = {\"enabled\":false,\"rows\":5,\"cols\":4,"),
            std::string::npos);
  EXPECT_NE(page.find(";</script></head>"), std::string::npos);
}

TEST_F(PhonePageTest, TemplateWithoutHeadGetsNoBlocks) {
  const auto page = build_phone_page(config_, "<p>no head</p>");
  EXPECT_EQ(page, "<p>no head</p>");
}

TEST_F(PhonePageTest, ThemeCss) {
  config_.input_border_focus = "#00d9ff";
  config_.web_input_height = "120px";
  config_.web_title_bar_color = "{InputBg}";  // never substituted twice
  const auto css = build_phone_css(config_);
  EXPECT_TRUE(
      css.starts_with("\nbody { background: linear-gradient(135deg, #1a1a2e 0%, #0f3460 100%) !important; }\n"));
  EXPECT_NE(css.find("box-shadow: 0 0 20px #00d9ff33 !important;"), std::string::npos);
  EXPECT_NE(css.find("height: 120px !important; min-height: 120px !important; }\n"), std::string::npos);
  EXPECT_NE(css.find(".btn-clear:hover { box-shadow: 0 8px 25px rgba(255,192,0,0.4) !important; }\n"),
            std::string::npos);
  EXPECT_NE(css.find(".header h1 {\n    background: linear-gradient(90deg, #00d9ff, #00ff88) !important;\n"
                     "    -webkit-background-clip: text !important;\n    background-clip: text !important;\n"
                     "    -webkit-text-fill-color: transparent !important;\n}\n"),
            std::string::npos);
  EXPECT_TRUE(css.ends_with(".header h1::before { background: {InputBg} !important; }\n"));
  EXPECT_EQ(std::count(css.begin(), css.end(), '\n'), 13);
}

TEST_F(PhonePageTest, WebRulesAndRuntimeConfig) {
  ReplacementRule text_rule;
  text_rule.trigger = "逗号";
  text_rule.replacement = "，";
  text_rule.suppress_punctuation = true;
  ReplacementRule disabled = text_rule;
  disabled.is_enabled = false;
  config_.rules = {text_rule, disabled, default_rules()[1]};

  config_.use_client_side_rules = false;
  EXPECT_EQ(build_web_rules(config_), Json::array());
  config_.use_client_side_rules = true;
  EXPECT_EQ(to_compact_json(build_web_rules(config_)),
            R"([{"trigger":"逗号","replacement":"，","suppressPunctuation":true}])");

  config_.language = "ja-JP";
  config_.web_title = "R&D <Team>";
  config_.web_clear_text = "Clear input";
  const auto runtime = build_runtime_config(config_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : runtime.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"webTitle", "webClearText", "showWebClearIcon", "debounceMs", "rules",
                                            "css", "language", "htmlLang", "uiText", "shortcutPad"}));
  EXPECT_EQ(runtime["webTitle"], "R&D <Team>");  // raw, not escaped
  EXPECT_EQ(runtime["webClearText"], "入力をクリア");
  EXPECT_EQ(runtime["language"], "ja-JP");
  EXPECT_EQ(runtime["htmlLang"], "ja");
  EXPECT_EQ(runtime["uiText"].size(), 209u);
  EXPECT_EQ(runtime["rules"].size(), 1u);
  EXPECT_EQ(runtime["css"], build_phone_css(config_));
}

TEST_F(PhonePageTest, ShortcutPadKeepsEverySlotInOrder) {
  config_.shortcut_pad_rows = 1;
  config_.shortcut_pad_cols = 1;
  config_.shortcut_pad_slots[0].background_color = "#123";
  const auto pad = build_shortcut_pad_json(config_);
  EXPECT_EQ(pad["rows"], 1);
  ASSERT_EQ(pad["slots"].size(), 20u);  // slots beyond the grid are sent too
  EXPECT_EQ(
      to_compact_json(pad["slots"][0]),
      R"({"name":"Enter","shortcut":"Enter","slotType":"Shortcut","systemAction":"","backgroundColor":"#123","textColor":""})");
  EXPECT_EQ(pad["slots"][19]["systemAction"], "Shutdown");
}

TEST_F(PhonePageTest, OverrideFileIsReadAfreshAndMustBeUtf8) {
  TempDir dir;
  const std::optional<std::filesystem::path> override_dir = dir.path();
  EXPECT_EQ(phone_page_template(override_dir), builtin_phone_page());
  std::filesystem::create_directory(dir / "wwwroot");
  write_text(dir / "wwwroot" / "index.html", "<head><title>Rado vo DA</title></head><head></head>");
  const auto page = build_phone_page(config_, phone_page_template(override_dir));
  EXPECT_TRUE(page.starts_with("<head><title>Quillbox</title><style>"));
  EXPECT_TRUE(page.ends_with("</script></head><head></head>"));
  write_text(dir / "wwwroot" / "index.html", "<head>\xFF</head>");
  EXPECT_EQ(phone_page_template(override_dir), builtin_phone_page());
  std::filesystem::remove(dir / "wwwroot" / "index.html");
  EXPECT_EQ(phone_page_template(override_dir), builtin_phone_page());
  EXPECT_EQ(phone_page_template(std::nullopt), builtin_phone_page());
}

TEST_F(PhonePageTest, TitleEscaping) {
  EXPECT_EQ(escape_title("R&D <Team> \"q\" 'a'"), "R&amp;D &lt;Team&gt; \"q\" 'a'");
  EXPECT_EQ(escape_title("&amp;"), "&amp;amp;");
}

TEST_F(PhonePageTest, AccessDeniedPageSpeaksTheLanguage) {
  const auto page = build_access_denied_page(UiLanguage::DeDe);
  EXPECT_NE(page.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(page.find(std::string(access_denied_title(UiLanguage::DeDe))), std::string::npos);
  EXPECT_EQ(page.find("http"), std::string::npos);  // no external resources
}

TEST_F(PhonePageTest, IconIsAnIcoWithSeventeenImages) {
  const auto icon = program_icon();
  ASSERT_GE(icon.size(), 6u);
  EXPECT_EQ(icon.substr(0, 4), std::string_view("\0\0\1\0", 4));
  EXPECT_EQ(static_cast<unsigned char>(icon[4]) | (static_cast<unsigned char>(icon[5]) << 8), 17);
}

}  // namespace
}  // namespace quillbox
