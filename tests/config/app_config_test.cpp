/*
 * Checks how settings text becomes an AppConfig, how odd values are repaired and how the record is
 * written back as JSON. Parsing and normalize() are separate steps: tests that call read() see
 * values as parsed, those that call read_normalized() see them after repair. Most tests walk a
 * table of inputs and expected results, so a new case is usually one more row. The later tests
 * cover color checks, window placement and the enum views of stored names; those that need no
 * locale use plain TEST instead of the fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>

#include "config/app_config.hpp"
#include "config/config_file.hpp"
#include "support/temp_dir.hpp"

namespace quillbox {
namespace {

using testing::TempDir;
using testing::write_text;

// Settings defaults depend on the locale; pin it for every test here.
class AppConfigTest : public ::testing::Test {
 protected:
  // LC_ALL and LC_MESSAGES take precedence over LANG, so both must go before LANG can decide the
  // language. The environment belongs to the whole process; running this before each test also
  // undoes what an earlier test has set.
  void SetUp() override {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "en_US.UTF-8", 1);
  }

  // Stops after parsing, which lets a test tell a lenient reader from a later repair: a Port of 0
  // is still 0 here and becomes 9999 only in read_normalized().
  static Result<AppConfig> read(const std::string& text) { return parse_config_text(text); }

  // Reports a parse failure with EXPECT, because the ASSERT macros return without a value and so
  // work only in void functions. The caller then goes on with defaults, and its own checks may
  // fail as well.
  static AppConfig read_normalized(const std::string& text) {
    auto config = read(text);
    EXPECT_TRUE(config.ok()) << text << ": " << (config.ok() ? "" : config.error().full_text());
    if (!config.ok()) return AppConfig::defaults();
    // Works in place on the value inside the result, so the copy returned below is the repaired
    // one.
    config->normalize();
    return config.value();
  }
};

// Every key may be missing. As the comparison comes after normalize(), it also requires that the
// defaults are already in normal form; a default that normalize() would change breaks this test.
TEST_F(AppConfigTest, EmptyObjectReadsAsDefaults) {
  auto config = read_normalized("{}");
  EXPECT_EQ(config, AppConfig::defaults());
  EXPECT_EQ(config.shortcut_pad_slots.size(), 20u);
  EXPECT_EQ(config.shortcut_pad_slots[1].name, "Save");
  EXPECT_EQ(config.rules.size(), 2u);
  // The escapes are the full-width comma, the ideographic full stop and the full-width question
  // mark, next to their ASCII or similar forms. The order counts, since this compares the whole
  // string.
  EXPECT_EQ(config.global_suppressed_chars, "\uFF0C\u3002,.\uFF1F?");
  EXPECT_FALSE(config.main_window_x.has_value());
  EXPECT_FALSE(config.available_update.has_value());
}

// The environment has to be read again on each call of defaults(). A language cached from the
// first call would fail the second or third lookup.
TEST_F(AppConfigTest, DefaultsNameThePadInTheSystemLanguage) {
  ::setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(AppConfig::defaults().shortcut_pad_slots[0].name, "Eingabe");
  ::setenv("LC_ALL", "ja_JP.UTF-8", 1);
  // LANG still says German at this point, so a Japanese name proves that LC_ALL wins over it.
  EXPECT_EQ(AppConfig::defaults().shortcut_pad_slots[19].name, "シャットダウン");
}

// The pad has the same shape in each language: slots 0 to 17 send key shortcuts, 18 restarts and
// 19 shuts down. Only the names are translated, and some of them stay English on purpose of the
// table, such as "Enter" for Japanese.
TEST_F(AppConfigTest, DefaultShortcutPadInEveryLanguage) {
  const struct {
    UiLanguage language;
    const char* first;
    const char* tenth;
    const char* last;
  } cases[] = {
      {UiLanguage::ZhCn, "回车", "上一页", "关机"},
      {UiLanguage::ZhTw, "Enter", "上一頁", "關機"},
      {UiLanguage::EnUs, "Enter", "Page Up", "Shutdown"},
      {UiLanguage::JaJp, "Enter", "前のページ", "シャットダウン"},
      {UiLanguage::DeDe, "Eingabe", "Seite hoch", "Herunterfahren"},
      {UiLanguage::EsEs, "Intro", "Página arriba", "Apagar"},
      {UiLanguage::FrFr, "Entrée", "Page haut", "Arrêter"},
      {UiLanguage::RuRu, "Enter", "Страница вверх", "Выключение"},
      {UiLanguage::KoKr, "Enter", "이전 페이지", "종료"},
      {UiLanguage::PtBr, "Enter", "Page Up", "Desligar"},
  };
  for (const auto& c : cases) {
    const auto pad = default_shortcut_pad(c.language);
    // Must be fatal, because the lines below index up to slot 19 and would read past the end of a
    // shorter pad.
    ASSERT_EQ(pad.size(), 20u);
    EXPECT_EQ(pad[0].name, c.first);
    EXPECT_EQ(pad[9].name, c.tenth);
    EXPECT_EQ(pad[19].name, c.last);
    // Covers the shortcut slots only. The empty-name check catches a missing translation in the
    // slots that the table doesn't spell out, and prints language and slot number.
    for (std::size_t i = 0; i < 18; ++i) {
      EXPECT_EQ(pad[i].slot_type, "Shortcut");
      EXPECT_TRUE(pad[i].system_action.empty());
      EXPECT_FALSE(pad[i].name.empty()) << language_code(c.language) << " slot " << i;
    }
    EXPECT_EQ(pad[18].slot_type, "System");
    EXPECT_EQ(pad[18].system_action, "Restart");
    EXPECT_EQ(pad[19].system_action, "Shutdown");
    // A system slot carries an action instead of keys, the same rule that normalize() enforces on
    // slots read from a file.
    EXPECT_TRUE(pad[19].shortcut.empty());
  }
  // The key combinations are compared for one language only; the loop above checks names and slot
  // kinds, not the keys.
  const auto pad = default_shortcut_pad(UiLanguage::EnUs);
  EXPECT_EQ(pad[1].shortcut, "Ctrl+S");
  EXPECT_EQ(pad[16].shortcut, "Alt+F4");
  EXPECT_EQ(pad[16].name, "Close Window");
}

// Compares the text itself, so key order, indentation and number format are all part of the
// contract. normalize() isn't called, which is why the tiny pad and the values set here appear
// unchanged.
TEST_F(AppConfigTest, RendersExactLayoutWithExtrasAfterRecognisedKeys) {
  AppConfig config = AppConfig::defaults();
  config.port = 8080;
  config.main_window_x = -5;
  config.main_window_y = 10;
  // 900.5 has an exact binary form, so the float prints without stray digits. The untouched height
  // shows the other case: a whole float keeps its decimal part and prints as 1165.0.
  config.main_window_width = 900.5f;
  // A grid of one slot keeps the expected text short enough to be written out in full.
  config.shortcut_pad_rows = 1;
  config.shortcut_pad_cols = 1;
  config.shortcut_pad_slots = {ShortcutPadSlot{}};
  config.shortcut_pad_slots[0].name = "Save";
  config.shortcut_pad_slots[0].shortcut = "Ctrl+S";
  config.shortcut_pad_slots[0].extra["Icon"] = "disk";
  // The second default rule is of the shortcut kind, so the expected text below shows its type as
  // the number 1, not as a name.
  config.rules = {default_rules()[1]};
  config.rules[0].extra["Hits"] = 3;
  // The map sorts its keys, so "en-US" is written before "zh-CN" although it's given second here.
  // The two nullopt members must leave no key behind in the output.
  config.available_update =
      AvailableUpdateInfo{"1.34", std::map<std::string, std::string>{{"zh-CN", "修复"}, {"en-US", "Fixes"}},
                          std::nullopt, std::nullopt, 123};
  // Added in reverse alphabetical order to prove that extras keep their insertion order: "zeta"
  // has to come out before "alpha".
  config.extra["zeta"] = 1;
  config.extra["alpha"] = Json::array({1, 2});
  const std::string text = to_pretty_json(config.to_json());
  EXPECT_TRUE(
      text.starts_with("{\n"
                       "  \"Port\": 8080,\n"
                       "  \"MainWindowX\": -5,\n"
                       "  \"MainWindowY\": 10,\n"
                       "  \"MainWindowWidth\": 900.5,\n"
                       "  \"MainWindowHeight\": 1165.0,\n"))
      << text;
  EXPECT_EQ(text.find("SettingsWindowX"), std::string::npos);  // absent optionals are omitted
  // Extras of a slot follow the recognised keys of that same slot. The empty CustomColors list at
  // the end pins the one-line form "[]".
  EXPECT_NE(text.find("  \"ShortcutPadSlots\": [\n"
                      "    {\n"
                      "      \"Name\": \"Save\",\n"
                      "      \"Shortcut\": \"Ctrl+S\",\n"
                      "      \"SlotType\": \"Shortcut\",\n"
                      "      \"SystemAction\": \"\",\n"
                      "      \"BackgroundColor\": \"\",\n"
                      "      \"TextColor\": \"\",\n"
                      "      \"Icon\": \"disk\"\n"
                      "    }\n"
                      "  ],\n"
                      "  \"CustomColors\": [],\n"),
            std::string::npos)
      << text;
  // Runs to the closing brace of the document, so it also proves that nothing is written after the
  // top-level extras.
  EXPECT_NE(text.find("  \"Rules\": [\n"
                      "    {\n"
                      "      \"Trigger\": \"立刻保存\",\n"
                      "      \"Type\": 1,\n"
                      "      \"Replacement\": \"Ctrl+S\",\n"
                      "      \"IsEnabled\": true,\n"
                      "      \"SuppressPunctuation\": true,\n"
                      "      \"Description\": \"常用软件的保存快捷键\",\n"
                      "      \"Hits\": 3\n"
                      "    }\n"
                      "  ],\n"
                      "  \"AvailableUpdate\": {\n"
                      "    \"Version\": \"1.34\",\n"
                      "    \"Changes\": {\n"
                      "      \"en-US\": \"Fixes\",\n"
                      "      \"zh-CN\": \"修复\"\n"
                      "    },\n"
                      "    \"SizeBytes\": 123\n"
                      "  },\n"
                      "  \"zeta\": 1,\n"
                      "  \"alpha\": [\n"
                      "    1,\n"
                      "    2\n"
                      "  ]\n"
                      "}"),
            std::string::npos)
      << text;
  // The text ends with the brace, without a final newline.
  EXPECT_EQ(text.back(), '}');
}

// Settings that this program doesn't know must survive a load and a save, at the top level as well
// as inside slots and rules.
TEST_F(AppConfigTest, RoundTripKeepsUnknownKeysInReadOrderEverywhere) {
  // Keys are case-sensitive: "Port" is the setting, while "port" is an unknown key that is merely
  // carried along. "aa" checks that an extra holding null isn't lost.
  const std::string input = R"({
  "zz": {"nested": [1, 2]},
  "Port": 8080,
  "port": 1234,
  "aa": null,
  "ShortcutPadSlots": [{"Extra2": 2, "Name": "A", "Extra1": 1}],
  "Rules": [{"Trigger": "x", "Note": "n", "Type": "text"}],
  "AvailableUpdate": {"Version": "2.0", "Unknown": true}
})";
  auto config = read(input);
  ASSERT_TRUE(config.ok()) << config.error().full_text();
  EXPECT_EQ(config->port, 8080);
  auto written = config->to_json();
  std::vector<std::string> tail;
  for (const auto& [key, value] : written.items()) tail.push_back(key);
  // Guards the subtraction below; with fewer than three keys, end() - 3 would point before the
  // start of the vector.
  ASSERT_GE(tail.size(), 3u);
  // Extras come last, in the order of the input. "port" sits between the other two even though
  // "Port" was recognised from the same object.
  EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()), (std::vector<std::string>{"zz", "port", "aa"}));
  EXPECT_EQ(written["port"], 1234);
  EXPECT_EQ(written["zz"]["nested"][1], 2);
  std::vector<std::string> slot_keys;
  for (const auto& [key, value] : written["ShortcutPadSlots"][0].items()) slot_keys.push_back(key);
  // The slot gave only a name, yet all recognised keys are written, in fixed order. Extra2 stays
  // ahead of Extra1, as it was read.
  EXPECT_EQ(slot_keys, (std::vector<std::string>{"Name", "Shortcut", "SlotType", "SystemAction", "BackgroundColor",
                                                 "TextColor", "Extra2", "Extra1"}));
  EXPECT_EQ(written["Rules"][0]["Note"], "n");
  // The type was read from the name "text" but is written as its number, so a save changes the
  // spelling and not the meaning.
  EXPECT_EQ(written["Rules"][0]["Type"], 0);
  EXPECT_FALSE(written["AvailableUpdate"].contains("Unknown"));  // dropped inside the offer
  // A second pass changes nothing.
  auto again = AppConfig::from_json(written);
  ASSERT_TRUE(again.ok()) << again.error().full_text();
  // Writing has to be stable: reading back what was written and writing it again gives the same
  // document.
  EXPECT_EQ(again->to_json(), written);
}

// Port, overlay opacity and rule type accept numbers as well as text. A numeric port is limited to
// 0 through 65535, so -5 reads as 0, while the text "-5" is an error. Small ports given as text
// are raised at once: " 80 " reads as 1024. An opacity outside its range isn't limited but
// replaced: 150 and -1 both give 67. Fractions are refused for all three, even 1.0 as a type.
TEST_F(AppConfigTest, LenientFields) {
  const struct {
    std::string json;     // members of the settings object
    std::string outcome;  // "ok" or a part of the error message
    // Null in the rows that expect an error; the loop calls it only when the outcome is "ok".
    std::function<void(const AppConfig&)> check;
  } cases[] = {
      {R"("Port": "8080")", "ok", [](const AppConfig& c) { EXPECT_EQ(c.port, 8080); }},
      {R"("Port": " 80 ")", "ok", [](const AppConfig& c) { EXPECT_EQ(c.port, 1024); }},
      {R"("Port": "+2000")", "ok", [](const AppConfig& c) { EXPECT_EQ(c.port, 2000); }},
      {R"("Port": -5)", "ok", [](const AppConfig& c) { EXPECT_EQ(c.port, 0); }},
      {R"("Port": 0)", "ok", [](const AppConfig& c) { EXPECT_EQ(c.port, 0); }},
      {R"("Port": 1024)", "ok", [](const AppConfig& c) { EXPECT_EQ(c.port, 1024); }},
      {R"("Port": 1025)", "ok", [](const AppConfig& c) { EXPECT_EQ(c.port, 1025); }},
      {R"("Port": 70000)", "ok", [](const AppConfig& c) { EXPECT_EQ(c.port, 65535); }},
      {R"("Port": 18446744073709551615)", "ok", [](const AppConfig& c) { EXPECT_EQ(c.port, 65535); }},
      {R"("Port": " abc")", "invalid port value  abc", nullptr},
      {R"("Port": "-5")", "invalid port value -5", nullptr},
      {R"("Port": 8080.5)", "Port", nullptr},
      {R"("Port": true)", "Port", nullptr},
      {R"("Port": null)", "Port", nullptr},
      {R"("HomeBackgroundOverlayOpacity": "150")", "ok",
       [](const AppConfig& c) { EXPECT_EQ(c.home_background_overlay_opacity, 67); }},
      {R"("HomeBackgroundOverlayOpacity": 150)", "ok",
       [](const AppConfig& c) { EXPECT_EQ(c.home_background_overlay_opacity, 67); }},
      {R"("HomeBackgroundOverlayOpacity": -1)", "ok",
       [](const AppConfig& c) { EXPECT_EQ(c.home_background_overlay_opacity, 67); }},
      {R"("HomeBackgroundOverlayOpacity": "")", "ok",
       [](const AppConfig& c) { EXPECT_EQ(c.home_background_overlay_opacity, 67); }},
      {R"("HomeBackgroundOverlayOpacity": "x")", "ok",
       [](const AppConfig& c) { EXPECT_EQ(c.home_background_overlay_opacity, 67); }},
      {R"("HomeBackgroundOverlayOpacity": "-")", "ok",
       [](const AppConfig& c) { EXPECT_EQ(c.home_background_overlay_opacity, 67); }},
      {R"("HomeBackgroundOverlayOpacity": " 40 ")", "ok",
       [](const AppConfig& c) { EXPECT_EQ(c.home_background_overlay_opacity, 40); }},
      {R"("HomeBackgroundOverlayOpacity": "+0")", "ok",
       [](const AppConfig& c) { EXPECT_EQ(c.home_background_overlay_opacity, 0); }},
      {R"("HomeBackgroundOverlayOpacity": 40)", "ok",
       [](const AppConfig& c) { EXPECT_EQ(c.home_background_overlay_opacity, 40); }},
      {R"("HomeBackgroundOverlayOpacity": 40.5)", "HomeBackgroundOverlayOpacity", nullptr},
      {R"("HomeBackgroundOverlayOpacity": [])", "HomeBackgroundOverlayOpacity", nullptr},
      {R"("Rules": [{"Type": " SHORTCUT "}])", "ok",
       [](const AppConfig& c) { EXPECT_EQ(c.rules[0].type, ReplacementType::Shortcut); }},
      {R"("Rules": [{"Type": "Text"}])", "ok",
       [](const AppConfig& c) { EXPECT_EQ(c.rules[0].type, ReplacementType::Text); }},
      {R"("Rules": [{"Type": "1"}])", "ok",
       [](const AppConfig& c) { EXPECT_EQ(c.rules[0].type, ReplacementType::Shortcut); }},
      {R"("Rules": [{"Type": 1}])", "ok",
       [](const AppConfig& c) { EXPECT_EQ(c.rules[0].type, ReplacementType::Shortcut); }},
      {R"("Rules": [{}])", "ok",
       [](const AppConfig& c) {
         // A rule without any keys is accepted and starts as an enabled text rule.
         EXPECT_EQ(c.rules[0].type, ReplacementType::Text);
         EXPECT_TRUE(c.rules[0].is_enabled);
       }},
      {R"("Rules": [{"Type": 2}])", "unknown ReplacementType value 2", nullptr},
      {R"("Rules": [{"Type": -1}])", "unknown ReplacementType value -1", nullptr},
      {R"("Rules": [{"Type": " Macro "}])", "unknown ReplacementType value  Macro ", nullptr},
      {R"("Rules": [{"Type": 1.0}])", "Type", nullptr},
      {R"("Rules": [{"Type": null}])", "Type", nullptr},
  };
  for (const auto& c : cases) {
    // The rows hold only the members, and the braces are added here, so a row may set several keys
    // at once.
    auto config = read("{" + c.json + "}");
    if (c.outcome == "ok") {
      ASSERT_TRUE(config.ok()) << c.json << ": " << config.error().full_text();
      c.check(config.value());
    } else {
      ASSERT_FALSE(config.ok()) << c.json;
      // Looks for a part of the full text, so context may be added around a message without
      // breaking the rows. The bad value is quoted with its blanks, hence the double space in two
      // of the expected parts.
      EXPECT_NE(config.error().full_text().find(c.outcome), std::string::npos)
          << c.json << ": " << config.error().full_text();
    }
  }
}

// These fields aren't converted: a number in quotes or a fraction for an integer fails the whole
// read. 2147483648 is one more than a signed 32-bit integer can hold. An error within a list names
// the element, counted from zero, so the second color is reported as CustomColors[1].
TEST_F(AppConfigTest, StrictFieldsRejectWrongTypesAndRanges) {
  const struct {
    std::string json;
    std::string part;  // a part of the error message
  } cases[] = {
      {R"("ShortcutPadRows": 300)", "ShortcutPadRows"},
      {R"("ShortcutPadCols": -1)", "ShortcutPadCols"},
      {R"("DebounceMs": 150.5)", "DebounceMs"},
      {R"("ScanInterval": "500")", "ScanInterval"},
      {R"("AutoHideOnStart": 1)", "AutoHideOnStart"},
      {R"("WebTitle": null)", "WebTitle"},
      {R"("MainWindowX": 2147483648)", "MainWindowX"},
      {R"("MainWindowX": 1.5)", "MainWindowX"},
      {R"("MainWindowWidth": "880")", "MainWindowWidth"},
      {R"("CustomColors": ["#FFFFFF", 1])", "CustomColors[1]"},
      {R"("ShortcutPadSlots": {})", "ShortcutPadSlots"},
      {R"("ShortcutPadSlots": [{"Name": 5}])", "ShortcutPadSlots[0]"},
      {R"("Rules": [{"IsEnabled": "yes"}])", "IsEnabled"},
      {R"("AvailableUpdate": {"Changes": {}})", "missing field Version"},
      {R"("AvailableUpdate": {"Version": "1.40", "SizeBytes": -3})", "SizeBytes"},
      {R"("AvailableUpdate": {"Version": "1.40", "Changes": {"en-US": 1}})", "Changes"},
      {R"("AvailableUpdate": 5)", "AvailableUpdate"},
  };
  for (const auto& c : cases) {
    auto config = read("{" + c.json + "}");
    ASSERT_FALSE(config.ok()) << c.json;
    EXPECT_NE(config.error().full_text().find(c.part), std::string::npos)
        << c.json << ": " << config.error().full_text();
  }
  // Optional fields take null as absent.
  auto config = read(R"({"MainWindowX": null, "AvailableUpdate": null, "MainWindowWidth": 1e39})");
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE(config->main_window_x);
  EXPECT_FALSE(config->available_update);
  // 1e39 is above the largest float, about 3.4e38, and reads as infinity instead of failing.
  // Putting it right is left to normalize().
  EXPECT_TRUE(std::isinf(config->main_window_width));
  // The document itself must be an object. Null is refused here, although an optional member
  // accepts it.
  for (const char* not_object : {"[]", "\"x\"", "3", "null"}) EXPECT_FALSE(read(not_object).ok()) << not_object;
}

// Two kinds of repair appear here. Values with a sensible nearest limit are moved to it, others
// fall back to a default. A title of blanks counts as empty, including the ideographic space
// U+3000, but a title with real text keeps its outer blanks. The one special title is matched
// exactly, so a leading blank is enough to keep it.
TEST_F(AppConfigTest, NormalizesScalarsAndTexts) {
  const struct {
    std::string json;
    std::function<void(const AppConfig&)> check;
  } cases[] = {
      {R"("Port": 0)", [](const AppConfig& c) { EXPECT_EQ(c.port, 9999); }},
      {R"("WebTitle": "Rado vo DA")", [](const AppConfig& c) { EXPECT_EQ(c.web_title, "Quillbox"); }},
      {R"("WebTitle": " Rado vo DA")", [](const AppConfig& c) { EXPECT_EQ(c.web_title, " Rado vo DA"); }},
      {R"("WebTitle": " \u3000 ")", [](const AppConfig& c) { EXPECT_EQ(c.web_title, "Quillbox"); }},
      {R"("WebTitle": " Mine ")", [](const AppConfig& c) { EXPECT_EQ(c.web_title, " Mine "); }},
      {R"("WebClearText": "  ")", [](const AppConfig& c) { EXPECT_EQ(c.web_clear_text, "清除输入框"); }},
      {R"("DebounceMs": 5000, "ScanInterval": 5)",
       [](const AppConfig& c) {
         // Both values move to the nearer limit: 5000 comes down to 1000 and 5 goes up to 100.
         EXPECT_EQ(c.debounce_ms, 1000u);
         EXPECT_EQ(c.scan_interval, 100u);
       }},
      {R"("Language": " ZH-cn ")", [](const AppConfig& c) { EXPECT_EQ(c.language, "zh-CN"); }},
      {R"("Language": "klingon")", [](const AppConfig& c) { EXPECT_EQ(c.language, "System"); }},
      {R"("Language": "SYSTEM")", [](const AppConfig& c) { EXPECT_EQ(c.language, "System"); }},
      {R"("ShortcutPadRows": 0, "ShortcutPadCols": 12)",
       [](const AppConfig& c) {
         // The two ends differ: zero rows take the default of 5, while 12 columns are cut to the
         // maximum of 9.
         EXPECT_EQ(c.shortcut_pad_rows, 5);
         EXPECT_EQ(c.shortcut_pad_cols, 9);
       }},
      {R"("HomeBackgroundOverlayOpacity": 100)",
       [](const AppConfig& c) { EXPECT_EQ(c.home_background_overlay_opacity, 100); }},
      {R"("MainWindowWidth": 100, "MainWindowHeight": 99999, "SettingsWindowWidth": 1e39, "UpdaterWindowHeight": -1e39)",
       [](const AppConfig& c) {
         // Finite sizes are limited, here from 100 up to 760 and from 99999 down to 2160. The
         // other two inputs overflow to plus and minus infinity while being read and must still
         // end as usable sizes.
         EXPECT_EQ(c.main_window_width, 760.0f);
         EXPECT_EQ(c.main_window_height, 2160.0f);
         EXPECT_EQ(c.settings_window_width, 800.0f);
         EXPECT_EQ(c.updater_window_height, 480.0f);
       }},
      {R"("UpdaterWindowWidth": 100, "SettingsWindowHeight": 700.5)",
       [](const AppConfig& c) {
         EXPECT_EQ(c.updater_window_width, 480.0f);
         // A size within its limits keeps its fraction; nothing is rounded to whole pixels.
         EXPECT_EQ(c.settings_window_height, 700.5f);
       }},
      {R"J("WindowBackground": "RGB(1,2,3)", "LogText": "rgba(1, 2, 3, 0.5)", "StatusBg": "#12345",
          "InputBg": " #abc ", "BtnClearShadow": "red")J",
       [](const AppConfig& c) {
         // Function names in colors are case-sensitive, so "RGB(1,2,3)" is invalid and the field
         // returns to its own default. "#12345" fails for its five digits, and "red" because color
         // names aren't accepted.
         EXPECT_EQ(c.window_background, "#1a1a2e");
         EXPECT_EQ(c.log_text, "rgba(1, 2, 3, 0.5)");
         EXPECT_EQ(c.status_bg, "#44444D");
         EXPECT_EQ(c.input_bg, " #abc ");  // valid values stay exactly as written
         EXPECT_EQ(c.btn_clear_shadow, "rgba(255,192,0,0.4)");
       }},
      {R"("CustomColors": ["nonsense"], "GlobalSuppressedChars": "", "ShowStatusBar": true)",
       [](const AppConfig& c) {
         EXPECT_EQ(c.custom_colors, std::vector<std::string>{"nonsense"});  // left alone
         // An empty list of characters is a valid choice and must not be replaced by the default,
         // unlike an empty title.
         EXPECT_EQ(c.global_suppressed_chars, "");
         EXPECT_TRUE(c.show_status_bar);
       }},
  };
  for (const auto& c : cases) c.check(read_normalized("{" + c.json + "}"));
}

// The result is a whole number from 30 to 500 with "px" after it; text that can't be read gives
// "100px". The suffix is optional, may follow a blank and is removed once only, so "120pxpx"
// fails. 4294967295 still fits 32 bits and is limited to 500, while one more no longer parses and
// takes the fallback.
TEST_F(AppConfigTest, NormalizesInputHeight) {
  const std::pair<const char*, const char*> cases[] = {
      {" 42PX ", "42px"},  {"12", "30px"},          {"900", "500px"},        {"+120px", "120px"},
      {"120 px", "120px"}, {"120pxpx", "100px"},    {"-5px", "100px"},       {"abc", "100px"},
      {"", "100px"},       {"4294967295", "500px"}, {"4294967296", "100px"}, {"1.5px", "100px"},
  };
  for (const auto& [input, expected] : cases) {
    // The input goes between the quotes without escaping, so rows must not contain quotes or
    // backslashes.
    auto config = read_normalized(std::string(R"({"WebInputHeight": ")") + input + "\"}");
    EXPECT_EQ(config.web_input_height, expected) << input;
  }
}

// Several repairs depend on earlier ones, and each part of this test fails if its two steps change
// places.
TEST_F(AppConfigTest, NormalizesShortcutPadInOrder) {
  // The language is normalised before an empty pad takes its default names.
  auto config = read_normalized(R"({"Language": " ja-jp ", "ShortcutPadSlots": []})");
  EXPECT_EQ(config.shortcut_pad_slots.size(), 20u);
  EXPECT_EQ(config.shortcut_pad_slots[1].name, "保存");

  // Rows and columns are fixed before the list is extended to the grid.
  config = read_normalized(R"({"ShortcutPadRows": 0, "ShortcutPadCols": 0, "ShortcutPadSlots": [{"Name": "A"}]})");
  // Zero rows and columns become 5 and 4, and the single slot is then extended to 5 x 4 = 20.
  // Extending first would use a grid of 0 and leave one slot.
  EXPECT_EQ(config.shortcut_pad_slots.size(), 20u);
  // The added slots are blank. Default names are used only when the list is empty, not to fill up
  // a short one.
  EXPECT_EQ(config.shortcut_pad_slots[1], ShortcutPadSlot{});

  config = read_normalized(R"({"ShortcutPadRows": 3, "ShortcutPadCols": 3})");
  EXPECT_EQ(config.shortcut_pad_slots.size(), 20u);  // longer lists stay whole
  config = read_normalized(R"({"ShortcutPadRows": 9, "ShortcutPadCols": 9})");
  // The 20 default slots grow to 9 x 9 = 81.
  EXPECT_EQ(config.shortcut_pad_slots.size(), 81u);

  // The grid has exactly as many places as the list has slots, so nothing is appended and each
  // index below matches its input.
  config = read_normalized(R"J({"ShortcutPadRows": 1, "ShortcutPadCols": 4, "ShortcutPadSlots": [
    {"Name": " Boot ", "Shortcut": "Ctrl+R", "SlotType": " SYSTEM ", "SystemAction": "reboot"},
    {"SlotType": "system", "SystemAction": " ShutDown ", "Shortcut": "x"},
    {"Name": "n", "Shortcut": " Ctrl+S ", "SlotType": "macro", "SystemAction": "Restart",
     "BackgroundColor": " #fff ", "TextColor": "blue"},
    {"BackgroundColor": "  ", "TextColor": "rgb(1,2,3)"}
  ]})J");
  const auto& s = config.shortcut_pad_slots;
  EXPECT_EQ(s[0].name, "Boot");
  EXPECT_EQ(s[0].slot_type, "System");
  // "reboot" isn't a known action. The slot stays a system slot with no action instead of turning
  // into a shortcut.
  EXPECT_EQ(s[0].system_action, "");
  // The kind of a slot decides which member survives: a system slot loses its shortcut, and a
  // shortcut slot loses its system action, as s[2] shows.
  EXPECT_EQ(s[0].shortcut, "");
  EXPECT_EQ(s[1].system_action, "Shutdown");
  EXPECT_EQ(s[1].shortcut, "");
  // An unknown kind becomes "Shortcut", so this slot keeps its trimmed keys.
  EXPECT_EQ(s[2].slot_type, "Shortcut");
  EXPECT_EQ(s[2].shortcut, "Ctrl+S");
  EXPECT_EQ(s[2].system_action, "");
  // Slot colors are trimmed, unlike the theme colors, which stay as written when valid.
  EXPECT_EQ(s[2].background_color, "#fff");
  // A slot color that isn't valid becomes empty; there's no default color to return to as there is
  // for the theme.
  EXPECT_EQ(s[2].text_color, "");
  EXPECT_EQ(s[3].background_color, "");
  EXPECT_EQ(s[3].text_color, "rgb(1,2,3)");
}

// An image counts only if it's an existing file with an accepted extension, and the stored path is
// the resolved one. An unknown mode is decided by the path: with a usable image it becomes
// CustomImage, otherwise DefaultImage. The two other valid modes drop the path even when the image
// exists.
TEST_F(AppConfigTest, NormalizesBackgroundImageAgainstRealFiles) {
  TempDir dir;
  write_text(dir / "bg.PNG", "png");
  write_text(dir / "photo.jpeg", "jpg");
  write_text(dir / "notes.txt", "txt");
  // std::filesystem treats a name that starts with its only dot as having no extension, so ".png"
  // must be refused.
  write_text(dir / ".png", "hidden file without extension");
  // A directory with an image name, to show that the extension alone isn't enough.
  std::filesystem::create_directory(dir / "folder.png");
  std::filesystem::create_symlink(dir / "photo.jpeg", dir / "link.jpg");
  // Resolves the expected path too, because the temporary directory may itself lie behind a
  // symbolic link. For link.jpg the expected path is that of its target, photo.jpeg.
  const auto real = [&](const char* name) { return std::filesystem::canonical(dir / name).string(); };
  // dump() adds the quotes and escapes the content, which the row with literal quotes around its
  // path needs.
  auto json_path = [](const std::filesystem::path& p) { return Json(p.string()).dump(); };

  const struct {
    std::string mode;
    std::string path;
    std::string expected_mode;
    std::string expected_path;
  } cases[] = {
      {"CustomImage", (dir / "bg.PNG").string(), "CustomImage", real("bg.PNG")},
      {"CustomImage", "  \"" + (dir / "photo.jpeg").string() + "\"  ", "CustomImage", real("photo.jpeg")},
      {"CustomImage", (dir / "link.jpg").string(), "CustomImage", real("photo.jpeg")},
      {"CustomImage", (dir / "notes.txt").string(), "DefaultImage", ""},
      {"CustomImage", (dir / ".png").string(), "DefaultImage", ""},
      {"CustomImage", (dir / "folder.png").string(), "DefaultImage", ""},
      {"CustomImage", (dir / "missing.png").string(), "DefaultImage", ""},
      {"CustomImage", "   ", "DefaultImage", ""},
      {"SolidColor", (dir / "bg.PNG").string(), "SolidColor", ""},
      {"DefaultImage", (dir / "bg.PNG").string(), "DefaultImage", ""},
      {"solidcolor", "", "DefaultImage", ""},
      {"solidcolor", (dir / "bg.PNG").string(), "CustomImage", real("bg.PNG")},
      {"solidcolor", (dir / "notes.txt").string(), "DefaultImage", ""},
      {" CustomImage", (dir / "bg.PNG").string(), "CustomImage", real("bg.PNG")},
  };
  for (const auto& c : cases) {
    auto config = read_normalized("{\"HomeBackgroundMode\": " + Json(c.mode).dump() +
                                  ", \"HomeBackgroundImagePath\": " + json_path(c.path) + "}");
    EXPECT_EQ(config.home_background_mode, c.expected_mode) << c.mode << " " << c.path;
    EXPECT_EQ(config.home_background_image_path, c.expected_path) << c.mode << " " << c.path;
  }
}

// Accepts hex colors of 3, 4, 6 or 8 digits and lower-case rgb() or rgba(), with blanks around
// them allowed. The closing parenthesis must be the last character and the only one, so text after
// it is refused.
TEST(ColorTest, Validity) {
  const std::pair<const char*, bool> cases[] = {
      {"#fff", true},
      {"#FFFF", true},
      {"#a1b2c3", true},
      {"#A1B2C3D4", true},
      {" #abc ", true},
      {"#12345", false},
      {"#ggg", false},
      {"#", false},
      {"rgb(1,2,3)", true},
      {"rgba(1, 2, 3, 0.5)", true},
      {"rgb(10%,20%,30%)", true},
      {"RGB(1,2,3)", false},
      {"Rgb(1,2,3)", false},
      {"rgb(1,2,3", false},
      {"hsl(1,2%,3%)", false},
      {"red", false},
      {"", false},
      {"   ", false},
      {"rgb(1,2,3);x", false},
      {"rgb(1,2,3)x)", false},
      {"rgbrgb(1)", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_color(text), valid) << text;
  // Four characters for "rgb(", 60 digits and the parenthesis make 65 bytes. The next line has one
  // digit less and reaches exactly 64, which is still allowed. It also shows that the numbers
  // inside aren't checked for range.
  EXPECT_FALSE(is_valid_color("rgb(" + std::string(60, '1') + ")"));  // over 64 bytes
  EXPECT_TRUE(is_valid_color("rgb(" + std::string(59, '1') + ")"));
}

// Keys are matched with exact case. A slot color needs three parts with a plain decimal index in
// the middle, so an empty, signed or mixed index is refused, and so is a fourth part.
TEST(ColorTest, ColorFieldNames) {
  const std::pair<const char*, bool> cases[] = {
      {"WindowBackground", true},
      {"StatusText", true},
      {"WebBgGradientStart", true},
      {"BtnClearShadow", true},
      {"InputBg", true},
      {"windowbackground", false},
      {"WebInputHeight", false},
      {"GlobalSuppressedChars", false},
      {"Port", false},
      {"ShortcutPadSlots.0.BackgroundColor", true},
      {"ShortcutPadSlots.12.TextColor", true},
      {"ShortcutPadSlots..TextColor", false},
      {"ShortcutPadSlots.1.Name", false},
      {"ShortcutPadSlots.-1.TextColor", false},
      {"ShortcutPadSlots.1a.TextColor", false},
      {"ShortcutPadSlots.1.TextColor.x", false},
      {"", false},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(is_color_field(key), expected) << key;
}

// The file's color fields, the picker's field check and the normalisation
// must agree on the same 24 keys.
TEST_F(AppConfigTest, EveryThemeColorInTheFileIsPickableAndFallsBackToItsDefault) {
  const auto defaults = AppConfig::defaults().to_json();
  // Holds nothing but the broken colors, so the other settings come from their defaults and can't
  // hide a failure.
  Json broken = Json::object();
  std::size_t colors = 0;
  for (const auto& [key, value] : defaults.items()) {
    // items() visits top-level keys only; colors inside the pad's slots aren't counted here.
    if (!is_color_field(key)) continue;
    ++colors;
    broken[key] = "not a color";
  }
  // Without this count, a color key that is_color_field() stopped recognising would just be
  // skipped and the test would still pass.
  EXPECT_EQ(colors, 24u);
  auto config = AppConfig::from_json(broken);
  // Parsing takes any text as a color. The repair happens in normalize(), so the read must succeed
  // first.
  ASSERT_TRUE(config.ok());
  config->normalize();
  const auto repaired = config->to_json();
  for (const auto& [key, value] : broken.items()) EXPECT_EQ(repaired[key], defaults[key]) << key;
}

// A saved position counts as visible when at least 80 x 40 pixels of the window lie on a monitor.
// With x = 1840 on a screen 1920 wide, 1920 - 1840 = 80 are left, and 1841 leaves only 79. Both
// coordinates must be present.
TEST(WindowPositionTest, Visibility) {
  const std::vector<ScreenRect> one{{0, 0, 1920, 1080}};
  // The second monitor covers x from 1920 to 3200 and y from -200 to 824, so negative positions
  // can be valid and 3300, 900 lies outside both screens.
  const std::vector<ScreenRect> two{{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}};
  const struct {
    std::optional<std::int32_t> x, y;
    float w, h;
    // Null stands for an empty monitor list, on which no position is visible.
    const std::vector<ScreenRect>* monitors;
    bool visible;
  } cases[] = {
      {100, 100, 880, 1165, &one, true},
      {std::nullopt, 100, 880, 1165, &one, false},
      {100, std::nullopt, 880, 1165, &one, false},
      {1840, 1040, 880, 1165, &one, true},   // exactly 80 x 40 on screen
      {1841, 1040, 880, 1165, &one, false},  // 79 pixels wide
      {1840, 1041, 880, 1165, &one, false},  // 39 pixels high
      {-800, 0, 880, 600, &one, true},       // 80 pixels still on screen
      {-801, 0, 880, 600, &one, false},
      {3000, -150, 880, 600, &two, true},  // on the second monitor
      {3300, 900, 880, 600, &two, false},
      {1900, 0, 10, 10, &one, false},  // raised to 80 x 40: 20 pixels on screen
      {1840, 0, 10, 10, &one, true},
      {1840, 0, 79.5f, 39.5f, &one, true},  // raised to the minimum, then rounded
      {0, 0, 1e30f, 1e30f, &one, true},
      {INT32_MAX, INT32_MAX, 880, 600, &one, false},
      {100, 100, 880, 600, nullptr, false},
  };
  const std::vector<ScreenRect> none;
  for (const auto& c : cases) {
    // Both branches name an existing vector, so the list isn't copied. In the failure text, -1
    // stands for a missing coordinate, which looks the same as a real -1.
    EXPECT_EQ(is_position_visible(c.x, c.y, c.w, c.h, c.monitors ? *c.monitors : none), c.visible)
        << (c.x ? *c.x : -1) << "," << (c.y ? *c.y : -1) << " " << c.w << "x" << c.h;
  }
}

// What the input engine and the home page read: the stored names as enums.
TEST(ConfigEnumTest, StoredNamesReadAsEnums) {
  // The two members are read separately. type() wants the exact name, while action() ignores case
  // and outer blanks. The "macro" row shows that action() doesn't look at the type, so a caller
  // has to check type() before acting on it.
  struct SlotCase {
    const char* slot_type;
    const char* system_action;
    SlotType type;
    std::optional<SystemAction> action;
  };
  const SlotCase slots[] = {
      {"System", "Restart", SlotType::System, SystemAction::Restart},
      {"System", " shutDOWN ", SlotType::System, SystemAction::Shutdown},
      {"System", "reboot", SlotType::System, std::nullopt},
      {"system", "", SlotType::Shortcut, std::nullopt},  // before normalizing only the exact name counts
      {"Shortcut", "", SlotType::Shortcut, std::nullopt},
      {"macro", "Restart", SlotType::Shortcut, SystemAction::Restart},
  };
  for (const auto& c : slots) {
    ShortcutPadSlot slot;
    slot.slot_type = c.slot_type;
    slot.system_action = c.system_action;
    EXPECT_EQ(slot.type(), c.type) << c.slot_type;
    EXPECT_EQ(slot.action(), c.action) << c.system_action;
  }

  // Only exact names count, and anything else reads as DefaultImage. normalize() differs here: it
  // may turn an unknown mode into CustomImage if the path is a usable image.
  struct ModeCase {
    const char* stored;
    HomeBackgroundMode mode;
  };
  const ModeCase modes[] = {
      {"DefaultImage", HomeBackgroundMode::DefaultImage},
      {"SolidColor", HomeBackgroundMode::SolidColor},
      {"CustomImage", HomeBackgroundMode::CustomImage},
      {"solidcolor", HomeBackgroundMode::DefaultImage},
      {"", HomeBackgroundMode::DefaultImage},
  };
  for (const auto& c : modes) {
    // Sets the mode on a fresh record without normalizing, so background_mode() has to cope with
    // the raw text.
    AppConfig config;
    config.home_background_mode = c.stored;
    EXPECT_EQ(config.background_mode(), c.mode) << c.stored;
  }
  for (auto mode :
       {HomeBackgroundMode::DefaultImage, HomeBackgroundMode::SolidColor, HomeBackgroundMode::CustomImage}) {
    // Name and parser must stay in step: each mode's written name has to read back as the same
    // mode.
    EXPECT_EQ(parse_home_background_mode(home_background_mode_name(mode)), mode);
  }
}

}  // namespace
}  // namespace quillbox
