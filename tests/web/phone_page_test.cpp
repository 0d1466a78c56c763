/*
 * Checks how settings and a page template become the HTML, CSS and JSON meant for the phone, and
 * when the page cache builds anew. The fixture gives each test default settings and an English
 * environment; a test then changes a few fields and compares the built text. The tests of the
 * override file and the cache also write into a temporary directory. The environment belongs to
 * the whole process, so it has to be set again before each test: the cache test leaves LANG
 * changed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "i18n/text_tables.hpp"
#include "support/fifo.hpp"
#include "support/temp_dir.hpp"
#include "web/phone_page.hpp"

namespace quillbox {
namespace {

using testing::TempDir;
using testing::write_text;

class PhonePageTest : public ::testing::Test {
 protected:
  // LC_ALL and LC_MESSAGES take precedence over LANG, so both must go before LANG can decide the
  // language.
  void SetUp() override {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "en_US.UTF-8", 1);
    config_ = AppConfig::defaults();
  }
  static std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    // Goes on behind each match, so overlaps are not counted: "aa" occurs twice in "aaaa". `part`
    // must not be empty, or the search would never move forward.
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
  }
  AppConfig config_;
};

TEST_F(PhonePageTest, BuiltInPageCarriesTheTemplateTextsAndNoTextsOfItsOwn) {
  const std::string page(builtin_phone_page());
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(count(page, "<title>Quillbox</title>"), 1u);
  // Building a page rewrites this tag's language, so the template must hold it exactly once.
  EXPECT_EQ(count(page, "<html lang=\"zh-CN\">"), 1u);
  EXPECT_EQ(count(page, "<h1>Quillbox</h1>"), 1u);
  EXPECT_GE(count(page, "</head>"), 1u);
  // Its texts all come from the injected text table, in the phone's language.
  const auto foreign = std::find_if(page.begin(), page.end(), [](char ch) { return (ch & 0x80) != 0; });
  // A set high bit marks part of a multi-byte UTF-8 character. On failure the message shows up to
  // 40 bytes from the first one.
  EXPECT_EQ(foreign, page.end()) << page.substr(static_cast<std::size_t>(foreign - page.begin()), 40);
}

TEST_F(PhonePageTest, EnglishDefaultPage) {
  config_.language = "en-US";
  const auto page = build_phone_page(config_, builtin_phone_page());
  EXPECT_NE(page.find("<title>Quillbox</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Quillbox</h1>"), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  const auto texts = page.find("window.QUILLBOX_UI_TEXT = {");
  ASSERT_NE(texts, std::string::npos);
  EXPECT_EQ(count(page, "Connecting to PC..."), 1u);
  // One occurrence, and that behind the start of the table, means the markup has no copy of its
  // own.
  EXPECT_GT(page.find("Connecting to PC..."), texts);
  EXPECT_NE(page.find("window.WEB_CLEAR_TEXT = \"Clear input\";"), std::string::npos);
}

TEST_F(PhonePageTest, ReplacementsOnASmallTemplate) {
  config_.language = "de-DE";
  config_.web_title = "R&D <Team>";
  // A text of the user's own is not translated, although the page is German.
  config_.web_clear_text = "Go";
  config_.show_web_clear_icon = true;
  config_.debounce_ms = 250;
  // Stands for a page of the user's own: another title, Chinese texts, and a second </head> at the
  // very end to show where the blocks are put.
  const std::string page_template =
      "<html lang=\"zh-CN\"><head><title>Rado vo DA</title></head><body><h1>Quillbox</h1>"
      "<span>正在连接电脑...</span><span>x>清除输入框</span><span>y>正在连接...</span></body></html></head>";
  const auto page = build_phone_page(config_, page_template);
  EXPECT_NE(page.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(page.find("<title>R&amp;D &lt;Team&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>R&amp;D &lt;Team&gt;</h1>"), std::string::npos);
  // Texts written into a page of the user's own stay as they are.
  EXPECT_NE(page.find("<span>正在连接电脑...</span><span>x>清除输入框</span><span>y>正在连接...</span>"),
            std::string::npos);
  // The blocks go before the first </head> only.
  const auto style = page.find("<style>\n");
  // The setting stays "de-DE" for the script, while the page's lang attribute gets the short "de".
  const auto script = page.find("<script>window.LANGUAGE = \"de-DE\"; window.HTML_LANG = \"de\"; ");
  const auto head = page.find("</head>");
  ASSERT_NE(style, std::string::npos);
  ASSERT_NE(script, std::string::npos);
  EXPECT_LT(style, script);
  EXPECT_LT(script, head);
  // The settings, then the encryption library and the link code.
  EXPECT_EQ(count(page, "<script>"), 3u);
  // The second </head> follows </html> directly, so nothing was inserted there.
  EXPECT_TRUE(page.ends_with("</html></head>"));
  // Pins the order and form of the settings: texts are quoted, while the switch and the number are
  // bare JavaScript values.
  EXPECT_NE(page.find("window.WEB_CLEAR_TEXT = \"Go\"; window.SHOW_WEB_CLEAR_ICON = true; window.DEBOUNCE_MS = 250; "
                      "window.NO_KEY_TEXT = {\"title\":"),
            std::string::npos);
  EXPECT_NE(page.find(";</script><script>"), std::string::npos);
  EXPECT_NE(page.find("var QuillboxLink"), std::string::npos);
  EXPECT_NE(page.find("</script></head>"), std::string::npos);
}

TEST_F(PhonePageTest, TemplateWithoutHeadGetsNoBlocks) {
  const auto page = build_phone_page(config_, "<p>no head</p>");
  // The blocks need a </head> to go before; without one the template comes back unchanged.
  EXPECT_EQ(page, "<p>no head</p>");
}

TEST_F(PhonePageTest, ThemeCss) {
  config_.input_border_focus = "#00d9ff";
  config_.web_input_height = "120px";
  config_.web_title_bar_color = "{InputBg}";  // never substituted twice
  const auto css = build_phone_css(config_);
  EXPECT_TRUE(
      css.starts_with("\nbody { background: linear-gradient(135deg, #1a1a2e 0%, #0f3460 100%) !important; }\n"));
  // The focus colour gets two more hex digits as its alpha: 0x33 is 51 of 255, a glow at 20
  // percent.
  EXPECT_NE(css.find("box-shadow: 0 0 20px #00d9ff33 !important;"), std::string::npos);
  // One setting fills both properties.
  EXPECT_NE(css.find("height: 120px !important; min-height: 120px !important; }\n"), std::string::npos);
  EXPECT_NE(css.find(".btn-clear:hover { box-shadow: 0 8px 25px rgba(255,192,0,0.4) !important; }\n"),
            std::string::npos);
  EXPECT_NE(css.find(".header h1 {\n    background: linear-gradient(90deg, #00d9ff, #00ff88) !important;\n"
                     "    -webkit-background-clip: text !important;\n    background-clip: text !important;\n"
                     "    -webkit-text-fill-color: transparent !important;\n}\n"),
            std::string::npos);
  // The braces survive because a value that was put in is not searched for placeholders again; a
  // second pass would turn them into the input's background colour.
  EXPECT_TRUE(css.ends_with(".header h1::before { background: {InputBg} !important; }\n"));
  // Pins the number of lines, so that a rule added to or lost from the style sheet fails here.
  EXPECT_EQ(std::count(css.begin(), css.end(), '\n'), 13);
}

TEST_F(PhonePageTest, WebRulesAndRuntimeConfig) {
  ReplacementRule text_rule;
  text_rule.trigger = "逗号";
  text_rule.replacement = "，";
  text_rule.suppress_punctuation = true;
  ReplacementRule disabled = text_rule;
  disabled.is_enabled = false;
  // Three rules go in, but just the first may come out below; the disabled copy and the stock rule
  // are left out.
  config_.rules = {text_rule, disabled, default_rules()[1]};

  config_.use_client_side_rules = false;
  // Switched off, the result is an empty array and not null, so the phone can treat both cases
  // alike.
  EXPECT_EQ(build_web_rules(config_), Json::array());
  config_.use_client_side_rules = true;
  EXPECT_EQ(to_compact_json(build_web_rules(config_)),
            R"([{"trigger":"逗号","replacement":"，","suppressPunctuation":true}])");

  config_.language = "ja-JP";
  config_.web_title = "R&D <Team>";
  // The stock English text counts as unchanged and is translated to Japanese below, unlike the
  // "Go" of the template test.
  config_.web_clear_text = "Clear input";
  const auto runtime = build_runtime_config(config_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : runtime.items()) keys.push_back(key);
  // The expected names are not in alphabetical order, so this also needs Json to keep the order of
  // insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"webTitle", "webClearText", "showWebClearIcon", "debounceMs", "rules",
                                            "css", "language", "htmlLang", "uiText", "shortcutPad"}));
  EXPECT_EQ(runtime["webTitle"], "R&D <Team>");  // raw, not escaped
  EXPECT_EQ(runtime["webClearText"], "入力をクリア");
  EXPECT_EQ(runtime["language"], "ja-JP");
  EXPECT_EQ(runtime["htmlLang"], "ja");
  // Pins the size of the text table; adding or removing a text means changing this number.
  EXPECT_EQ(runtime["uiText"].size(), 215u);
  // The same filter applies here: one of the three configured rules remains.
  EXPECT_EQ(runtime["rules"].size(), 1u);
  EXPECT_EQ(runtime["css"], build_phone_css(config_));
}

TEST_F(PhonePageTest, ShortcutPadKeepsEverySlotInOrder) {
  config_.shortcut_pad_rows = 1;
  config_.shortcut_pad_cols = 1;
  // Only this field differs from the defaults, so the slot below also shows that an unset colour
  // is sent as an empty string.
  config_.shortcut_pad_slots[0].background_color = "#123";
  const auto pad = build_shortcut_pad_json(config_);
  EXPECT_EQ(pad["rows"], 1);
  ASSERT_EQ(pad["slots"].size(), 20u);  // slots beyond the grid are sent too
  EXPECT_EQ(
      to_compact_json(pad["slots"][0]),
      R"({"name":"Enter","shortcut":"Enter","slotType":"Shortcut","systemAction":"","backgroundColor":"#123","textColor":""})");
  // The last slot in its place shows that the order holds through the whole list.
  EXPECT_EQ(pad["slots"][19]["systemAction"], "Shutdown");
}

TEST_F(PhonePageTest, OverrideFileIsReadAfreshAndMustBeUtf8) {
  TempDir dir;
  const std::optional<std::filesystem::path> override_dir = dir.path();
  // The directory exists but has no wwwroot yet, which counts as no override.
  EXPECT_EQ(phone_page_template(override_dir), builtin_phone_page());
  std::filesystem::create_directory(dir / "wwwroot");
  write_text(dir / "wwwroot" / "index.html", "<head><title>Rado vo DA</title></head><head></head>");
  const auto page = build_phone_page(config_, phone_page_template(override_dir));
  // The foreign title gives way to the configured one, and the style block lands before the first
  // </head>, not the second.
  EXPECT_TRUE(page.starts_with("<head><title>Quillbox</title><style>"));
  EXPECT_TRUE(page.ends_with("</script></head><head></head>"));
  // The byte 0xFF never occurs in UTF-8, so the whole file is turned down and the built-in page
  // takes its place.
  write_text(dir / "wwwroot" / "index.html", "<head>\xFF</head>");
  EXPECT_EQ(phone_page_template(override_dir), builtin_phone_page());
  std::filesystem::remove(dir / "wwwroot" / "index.html");
  // The removal shows on the very next call, so nothing of the file was kept.
  EXPECT_EQ(phone_page_template(override_dir), builtin_phone_page());
  EXPECT_EQ(phone_page_template(std::nullopt), builtin_phone_page());
}

// The value of `window.NAME = ...;` in the page's script block, read back
// as JSON.
Json injected(const std::string& page, const std::string& name) {
  const auto marker = "window." + name + " = ";
  const auto begin = page.find(marker);
  // A missing setting gives null, while a value that does not parse gives a string starting with
  // "unparsable", so callers can tell the two apart.
  if (begin == std::string::npos) return nullptr;
  const auto from = begin + marker.size();
  // The value runs up to the next "; window." or, when none follows, to the end of the block:
  // `window.WEB_CLEAR_TEXT = "Go"; window.` yields `"Go"`. A value that held "; window." itself
  // would be cut short.
  const auto end = page.find("; window.", from);
  const auto value = page.substr(from, (end == std::string::npos ? page.find(";</script>", from) : end) - from);
  auto parsed = parse_json(value);
  return parsed ? parsed.value() : Json("unparsable: " + value);
}

TEST_F(PhonePageTest, SettingsHoldingScriptEndTagsCannotEndTheScriptBlock) {
  // A browser ends a script at the first "</script", even inside a JavaScript string, and "<!--"
  // changes how it reads the rest. Quoting alone is therefore not enough.
  constexpr std::string_view kHostile = "</script><script>alert(1)</script><!--";
  const std::string hostile(kHostile);
  const struct {
    const char* field;
    std::function<void(AppConfig&)> set;
    // What the page holds of it; null when the page must not hold it at all.
    std::function<Json(const Json& clear)> read;
  } cases[] = {
      {"WebClearText", [&](AppConfig& c) { c.web_clear_text = hostile; }, [](const Json& clear) { return clear; }},
      // Rules and the pad reach a phone only over the encrypted link.
      {"rule trigger", [&](AppConfig& c) { c.rules[0].trigger = hostile; }, nullptr},
      {"rule replacement", [&](AppConfig& c) { c.rules[0].replacement = hostile; }, nullptr},
      {"pad slot name", [&](AppConfig& c) { c.shortcut_pad_slots[0].name = hostile; }, nullptr},
      {"pad slot shortcut", [&](AppConfig& c) { c.shortcut_pad_slots[1].shortcut = hostile; }, nullptr},
  };
  for (const auto& c : cases) {
    // Fresh settings for each case, so that one case's text cannot show up in the next.
    AppConfig config = AppConfig::defaults();
    // With the rules switched on, their absence from the page cannot be put down to the switch.
    config.use_client_side_rules = true;
    // The setters write to rules[0], so one rule has to exist.
    ReplacementRule rule;
    rule.trigger = "t";
    rule.replacement = "r";
    config.rules = {rule};
    c.set(config);
    const auto page = build_phone_page(config, builtin_phone_page());
    // The searches below start here. The block's own end is looked up with its leading semicolon,
    // and the + 1 steps over that, so both sides name the position of the same "</script".
    const auto script = page.find("<script>window.LANGUAGE");
    ASSERT_NE(script, std::string::npos) << c.field;
    // The first end tag after the block's start is the block's own.
    EXPECT_EQ(page.find("</script", script), page.find(";</script><script>", script) + 1) << c.field;
    EXPECT_EQ(page.find("<!--", script), std::string::npos) << c.field;
    if (c.read) {
      // Escaping must not change the value: parsed as JSON, it is the original text again.
      EXPECT_EQ(c.read(injected(page, "WEB_CLEAR_TEXT")), hostile) << c.field;
    } else {
      // This piece has no character that escaping would alter, so its absence means the value is
      // not there in any form.
      EXPECT_EQ(page.find("alert(1)"), std::string::npos) << c.field;
    }
  }

  AppConfig config = AppConfig::defaults();
  // The title goes into markup and not into the script, so it needs HTML entities instead of
  // script escapes.
  config.web_title = hostile;
  const auto page = build_phone_page(config, builtin_phone_page());
  EXPECT_EQ(page.find(hostile), std::string::npos);
  EXPECT_NE(page.find("<title>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;!--</title>"), std::string::npos);
  for (const auto* name : {"LANGUAGE", "HTML_LANG", "QUILLBOX_UI_TEXT", "WEB_CLEAR_TEXT", "NO_KEY_TEXT"}) {
    EXPECT_FALSE(injected(page, name).is_null()) << name;
    // Settings such as LANGUAGE are strings by right, so only the prefix set by injected() marks a
    // value that did not parse.
    EXPECT_FALSE(injected(page, name).is_string() && injected(page, name).get<std::string>().starts_with("unparsable"))
        << name;
  }
}

TEST_F(PhonePageTest, CacheBuildsThePageOncePerSettingsAndOverrideFile) {
  TempDir dir;
  PhonePageCache cache(dir.path());
  auto settings = std::make_shared<const AppConfig>(config_);
  const auto first = cache.page(settings);
  EXPECT_EQ(*first, build_phone_page(config_, builtin_phone_page()));
  // Compares the shared pointers and not the texts, so an equal page built a second time would
  // fail.
  EXPECT_EQ(cache.page(settings), first) << "the same settings share one built page";

  AppConfig changed = config_;
  changed.web_title = "Desk";
  auto newer = std::make_shared<const AppConfig>(changed);
  const auto second = cache.page(newer);
  EXPECT_NE(second->find("<title>Desk</title>"), std::string::npos);
  EXPECT_EQ(cache.page(newer), second);

  // The override file counts by its size and modification time.
  const auto file = dir / "wwwroot" / "index.html";
  std::filesystem::create_directory(dir / "wwwroot");
  write_text(file, "<head><title>Rado vo DA</title></head>one");
  // The settings object is the same as before; the new file alone must make the cache build again.
  const auto overridden = cache.page(newer);
  EXPECT_TRUE(overridden->starts_with("<head><title>Desk</title><style>")) << overridden->substr(0, 60);
  EXPECT_TRUE(overridden->ends_with("</head>one"));
  EXPECT_EQ(cache.page(newer), overridden);
  const auto written = std::filesystem::last_write_time(file);
  write_text(file, "<head><title>Rado vo DA</title></head>two");  // same size
  // Two quick writes can get the same time stamp, and the size is equal too, so the time is moved
  // on by hand to make the change visible.
  std::filesystem::last_write_time(file, written + std::chrono::seconds(1));
  EXPECT_TRUE(cache.page(newer)->ends_with("</head>two"));
  write_text(file, "<head></head>a longer page");
  // Puts back the time of the previous version, which leaves the size as the sole difference.
  std::filesystem::last_write_time(file, written + std::chrono::seconds(1));  // same time, other size
  EXPECT_TRUE(cache.page(newer)->ends_with("</head>a longer page"));
  std::filesystem::remove(file);
  // The file's disappearance counts as a change as well, and the settings stay those with the
  // title "Desk".
  EXPECT_EQ(*cache.page(newer), build_phone_page(changed, builtin_phone_page()));

  // "System" follows the environment's language.
  changed.language = "System";
  auto system = std::make_shared<const AppConfig>(changed);
  EXPECT_NE(cache.page(system)->find("<html lang=\"en\">"), std::string::npos);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  // The settings object is unchanged and only LANG differs, so the cache has to compare the
  // resolved language and not just the settings.
  EXPECT_NE(cache.page(system)->find("<html lang=\"de\">"), std::string::npos);
}

// An override that cannot serve leaves the built-in page in its place at
// once (a FIFO would hold the server's worker until someone wrote to it),
// and the log hears why, once for each new reason.
TEST_F(PhonePageTest, AnOverrideThatCannotServeIsToldOnceAndTheBuiltInPageServes) {
  TempDir dir;
  const auto file = dir / "wwwroot" / "index.html";
  std::filesystem::create_directory(dir / "wwwroot");
  ASSERT_TRUE(testing::make_fifo(file));
  std::vector<std::string> reports;
  // The callback writes to `reports` by reference, so the list is declared before the cache and
  // outlives it.
  PhonePageCache cache(dir.path(), [&](const std::string& line) { reports.push_back(line); });
  auto settings = std::make_shared<const AppConfig>(config_);
  std::shared_ptr<const std::string> page;
  // The page is fetched on another thread, which is joined before the helper returns, so `page`
  // can be read afterwards without a lock.
  ASSERT_TRUE(testing::returns_without_a_writer(file, [&] { page = cache.page(settings); }))
      << "serving the page waited for a writer of the override";
  EXPECT_EQ(*page, build_phone_page(config_, builtin_phone_page()));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "the phone page from wwwroot is not served: failed to read " + file.string() +
                            ": not a regular file but a FIFO");

  // The same reason again is not told again; a new one is.
  cache.page(std::make_shared<const AppConfig>(config_));
  // A new settings object asks for the page again, but the cause is the same FIFO, so the count
  // stays at one.
  EXPECT_EQ(reports.size(), 1u);
  // The FIFO has to go first: opening it for writing would wait for a reader.
  std::filesystem::remove(file);
  // One byte over the limit of 8388608, which is 8 MiB, so the test sits right at the boundary.
  write_text(file, std::string(kPageOverrideLimit + 1, 'x'));
  EXPECT_EQ(*cache.page(settings), build_phone_page(config_, builtin_phone_page()));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1].find("larger than the 8388608 bytes"), std::string::npos) << reports[1];
}

TEST_F(PhonePageTest, TitleEscaping) {
  // Quotes stay as they are, because the title is placed between tags and not inside an attribute.
  EXPECT_EQ(escape_title("R&D <Team> \"q\" 'a'"), "R&amp;D &lt;Team&gt; \"q\" 'a'");
  // Text that looks escaped is escaped again, so the page shows exactly what the user typed;
  // callers must pass the raw title.
  EXPECT_EQ(escape_title("&amp;"), "&amp;amp;");
}

TEST_F(PhonePageTest, AccessDeniedPageSpeaksTheLanguage) {
  const auto page = build_access_denied_page(UiLanguage::DeDe);
  EXPECT_NE(page.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(page.find(std::string(access_denied_title(UiLanguage::DeDe))), std::string::npos);
  // A coarse check: the letters may not appear anywhere, not even in the visible text.
  EXPECT_EQ(page.find("http"), std::string::npos);  // no external resources
}

TEST_F(PhonePageTest, TheNoKeyTextSpeaksTheLanguage) {
  config_.language = "de-DE";
  const auto text = injected(build_phone_page(config_, builtin_phone_page()), "NO_KEY_TEXT");
  EXPECT_EQ(text["title"], std::string(access_denied_title(UiLanguage::DeDe)));
  EXPECT_EQ(text["message"], std::string(access_denied_message(UiLanguage::DeDe)));
  // If both languages had the same title, the checks above would pass for a page that ignored the
  // setting.
  EXPECT_NE(access_denied_title(UiLanguage::DeDe), access_denied_title(UiLanguage::EnUs));
}

TEST_F(PhonePageTest, IconIsAnIcoWithSeventeenImages) {
  const auto icon = program_icon();
  ASSERT_GE(icon.size(), 6u);
  // An ICO file starts with a zero word and the type 1, both little-endian. The explicit length is
  // needed because the literal starts with a NUL and would otherwise make an empty view.
  EXPECT_EQ(icon.substr(0, 4), std::string_view("\0\0\1\0", 4));
  // The image count is the low byte plus the high byte times 256, so 17 is stored as 0x11 0x00.
  // The casts keep a byte from 0x80 on from turning negative.
  EXPECT_EQ(static_cast<unsigned char>(icon[4]) | (static_cast<unsigned char>(icon[5]) << 8), 17);
}

}  // namespace
}  // namespace quillbox
