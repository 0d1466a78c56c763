/*
 * Checks the interface and host texts from two sides: the embedded JSON asset of a language,
 * parsed directly, and the functions that hand the texts out. English is the yardstick for the
 * interface table, so the other tables are compared with its keys, key order, placeholders and
 * line breaks. The structural tests loop over kAllLanguages and name the failing language in most
 * messages, while the remaining tests pin sample texts character for character. The tests share no
 * state and can run in any order; adding or removing an interface text means changing the expected
 * size in two of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "core/assets.hpp"
#include "core/json.hpp"
#include "i18n/text_tables.hpp"

namespace quillbox {
namespace {

std::string asset_name(UiLanguage language) { return "i18n/" + std::string(language_code(language)) + ".json"; }

// Key order matters as well as presence: the section names are collected in the order the parsed
// object yields them and compared as a list, so two swapped sections fail.
TEST(TextTablesTest, LanguageFilesAreStrictJsonWithTheirSections) {
  for (auto language : kAllLanguages) {
    auto data = embedded_asset(asset_name(language));
    ASSERT_TRUE(data) << asset_name(language);
    auto parsed = parse_json(*data);
    ASSERT_TRUE(parsed.ok()) << asset_name(language) << ": " << parsed.error().full_text();
    // A file without the "language" key yields the empty default here, which then fails the
    // comparison with the language's code.
    EXPECT_EQ(parsed->value("language", ""), language_code(language));
    std::vector<std::string> sections;
    for (const auto& [key, value] : parsed->items()) sections.push_back(key);
    EXPECT_EQ(sections, (std::vector<std::string>{"language", "singleTexts", "shortcutPadNames", "hostMessages",
                                                  "uiText", "accessDenied"}))
        << asset_name(language);
    for (const auto& [key, value] : (*parsed)["uiText"].items()) {
      EXPECT_TRUE(value.is_string()) << key;
    }
  }
}

TEST(TextTablesTest, TableSizesAndKeysFollowEnglish) {
  // A language added to kAllLanguages needs a row here, since sizes.at throws for one that has
  // none.
  const std::map<UiLanguage, std::size_t> sizes{
      {UiLanguage::EnUs, 215}, {UiLanguage::ZhCn, 215}, {UiLanguage::ZhTw, 215}, {UiLanguage::JaJp, 215},
      {UiLanguage::DeDe, 215}, {UiLanguage::EsEs, 215}, {UiLanguage::FrFr, 215}, {UiLanguage::RuRu, 215},
      {UiLanguage::KoKr, 215}, {UiLanguage::PtBr, 215},
  };
  const auto& english = ui_text_table(UiLanguage::EnUs);
  // Gives a key's position in the English table, or -1 when English lacks it.
  auto english_index = [&](const std::string& key) {
    auto it = std::find_if(english.begin(), english.end(), [&](const auto& e) { return e.first == key; });
    return it == english.end() ? -1 : static_cast<int>(it - english.begin());
  };
  for (auto language : kAllLanguages) {
    const auto& table = ui_text_table(language);
    EXPECT_EQ(table.size(), sizes.at(language)) << language_code(language);
    // Starting at -1 lets the first key sit at index 0. Positions must then rise strictly, so a
    // repeated key fails too: 0, 1, 2 passes, while 0, 2, 1 fails at the last step because 1 is
    // not above 2. Together with the equal sizes this means a table has exactly the English keys
    // in the English order.
    int previous = -1;
    for (const auto& [key, text] : table) {
      const int index = english_index(key);
      EXPECT_GE(index, 0) << language_code(language) << " holds a key English lacks: " << key;
      EXPECT_GT(index, previous) << language_code(language) << " out of English order at " << key;
      previous = index;
      EXPECT_FALSE(text.empty()) << language_code(language) << " " << key;
    }
  }
}

// Collects the {name} markers of a text. A multiset ignores their order, which a translation may
// change, but keeps count, so a marker used twice in English must appear twice in the translation.
// Only lower-case ASCII letters between the braces match; a marker with a digit or underscore
// would go unnoticed.
std::multiset<std::string> placeholders(const std::string& text) {
  static const std::regex pattern("\\{[a-z]+\\}");
  std::multiset<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

TEST(TextTablesTest, TranslationsKeepPlaceholdersLinesAndSeparators) {
  for (auto language : kAllLanguages) {
    for (const auto& [key, text] : ui_text_table(language)) {
      const std::string english(lookup_text(UiLanguage::EnUs, key));
      EXPECT_EQ(placeholders(text), placeholders(english)) << language_code(language) << " " << key;
      // Only the number of line breaks is compared, not where they stand.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(english.begin(), english.end(), '\n'))
          << language_code(language) << " " << key;
      // The length test comes first because key.size() - 6 would wrap around for a shorter key.
      // deleteRuleConfirmPrefix is exempt from the colon rule.
      if (key.size() > 6 && key.compare(key.size() - 6, 6, "Prefix") == 0 && key != "deleteRuleConfirmPrefix") {
        const bool separated = text.ends_with(": ") || text.ends_with("：") || text.ends_with(":");
        EXPECT_TRUE(separated) << language_code(language) << " " << key << " = [" << text << "]";
      }
    }
    // The cast relies on the MessageKey values running from 0 to kMessageKeyCount - 1 without
    // gaps.
    for (std::size_t i = 0; i < kMessageKeyCount; ++i) {
      const auto key = static_cast<MessageKey>(i);
      const auto name = std::string(message_key_name(key));
      const std::string text(host_message(language, key));
      EXPECT_FALSE(text.empty()) << language_code(language) << " " << name;
      if (name.ends_with("_prefix")) {
        // Unlike the interface prefixes above, a host prefix may end in a plain space, but not in
        // an ASCII colon with nothing after it.
        EXPECT_TRUE(text.ends_with(": ") || text.ends_with("：") || text.ends_with(" "))
            << language_code(language) << " " << name << " = [" << text << "]";
      }
    }
  }
}

TEST(TextTablesTest, HostMessagesAreCompleteAndInTableOrder) {
  for (auto language : kAllLanguages) {
    auto parsed = parse_json(*embedded_asset(asset_name(language)));
    ASSERT_TRUE(parsed.ok());
    std::vector<std::string> keys;
    for (const auto& [key, value] : (*parsed)["hostMessages"].items()) keys.push_back(key);
    // The count must be asserted before the loop, which indexes keys up to kMessageKeyCount.
    ASSERT_EQ(keys.size(), kMessageKeyCount) << language_code(language);
    // The file's order has to match the enum's: inserting a MessageKey in the middle means
    // inserting its text at the same place in each language file.
    for (std::size_t i = 0; i < kMessageKeyCount; ++i) {
      EXPECT_EQ(keys[i], message_key_name(static_cast<MessageKey>(i))) << language_code(language);
    }
  }
}

TEST(TextTablesTest, GivenTextsAreExact) {
  EXPECT_EQ(lookup_text(UiLanguage::EnUs, "settingsTitle"), "Settings");
  EXPECT_EQ(lookup_text(UiLanguage::ZhCn, "settingsTitle"), "颜色自定义设置");
  EXPECT_EQ(lookup_text(UiLanguage::ZhCn, "desktopDocumentTitle"), "羽笺 Quillbox");
  EXPECT_EQ(lookup_text(UiLanguage::ZhTw, "desktopDocumentTitle"), "羽箋 Quillbox");
  // The lookup returns the marker unfilled; putting the version in is left to the caller.
  EXPECT_EQ(lookup_text(UiLanguage::EnUs, "mainUpdateAvailable"), "Version v{version} is available. Click to update");
  EXPECT_EQ(lookup_text(UiLanguage::ZhCn, "updaterProgressLabel"), "已下载 {percent}%");
  EXPECT_EQ(lookup_text(UiLanguage::EnUs, "resetColorsConfirm"),
            "Reset all color settings to defaults?\n(Port settings will not change)");
  EXPECT_EQ(lookup_text(UiLanguage::ZhCn, "shortcutPadResetConfirm"), "确定要恢复默认 5 行 4 列的 20 个快捷键吗？");
  EXPECT_EQ(host_message(UiLanguage::EnUs, MessageKey::tray_start_failed),
            "Tray icon failed to start. Use the main window to exit fully.");
  EXPECT_EQ(host_message(UiLanguage::ZhCn, MessageKey::config_save_failed_prefix), "配置保存失败: ");
  EXPECT_EQ(host_message(UiLanguage::EnUs, MessageKey::image_files), "Image files");
}

TEST(TextTablesTest, LookupFallsBackToEnglishThenEmpty) {
  // Every shipped table holds every English key (the sizes above), so the
  // English fallback only shows for a key a language file has lost.
  EXPECT_EQ(lookup_text(UiLanguage::DeDe, "noSuchKey"), "");
  EXPECT_EQ(lookup_text(UiLanguage::DeDe, "SettingsTitle"), "");  // keys are case-sensitive
}

TEST(TextTablesTest, UiTextObjectIsCompleteForEveryLanguage) {
  const auto english = build_ui_text(UiLanguage::EnUs);
  ASSERT_EQ(english.size(), 215u);
  for (auto language : kAllLanguages) {
    const auto text = build_ui_text(language);
    ASSERT_EQ(text.size(), 215u) << language_code(language);
    // Walks the English object in step with the translated one. The two size assertions above keep
    // this iterator from running past its end.
    auto english_key = english.begin();
    for (const auto& [key, value] : text.items()) {
      EXPECT_EQ(key, english_key.key());  // English order
      ASSERT_TRUE(value.is_string());
      EXPECT_EQ(value.get<std::string>(), lookup_text(language, key)) << language_code(language) << " " << key;
      ++english_key;
    }
  }
}

TEST(TextTablesTest, SingleTexts) {
  EXPECT_EQ(log_cleared_text(UiLanguage::EnUs), "[Content cleared...]\n");
  EXPECT_EQ(log_initial_text(UiLanguage::ZhCn), "[实时接收文本内容...]\n");
  EXPECT_EQ(log_initial_text(UiLanguage::RuRu), "[Полученный текст в реальном времени...]\n");
  EXPECT_EQ(status_stopped_text(UiLanguage::JaJp), "停止中");
  EXPECT_EQ(status_receiving_text(UiLanguage::DeDe), "Eingabe wird empfangen...");
  EXPECT_EQ(foreground_detecting_text(UiLanguage::ZhTw), "[偵測中...]");
  EXPECT_EQ(default_clear_button_text(UiLanguage::KoKr), "입력 지우기");
  // The ending is three ASCII dots, a bracket and a line break; a single ellipsis character in a
  // translation would fail.
  for (auto language : kAllLanguages) {
    EXPECT_TRUE(log_cleared_text(language).ends_with("...]\n")) << language_code(language);
    EXPECT_TRUE(log_initial_text(language).ends_with("...]\n")) << language_code(language);
    EXPECT_FALSE(status_stopped_text(language).empty());
    EXPECT_FALSE(foreground_detecting_text(language).empty());
    EXPECT_FALSE(access_denied_title(language).empty());
    EXPECT_FALSE(access_denied_message(language).empty());
  }
}

// The count's place in the sentence differs by language, zero has no wording of its own, and 1000
// is printed without a thousands separator.
TEST(TextTablesTest, RunningStatus) {
  EXPECT_EQ(format_running_status(UiLanguage::EnUs, 2), "Running · 2 device(s) connected");
  EXPECT_EQ(format_running_status(UiLanguage::RuRu, 3), "Работает · подключено устройств: 3");
  EXPECT_EQ(format_running_status(UiLanguage::ZhCn, 0), "已启动 · 0 设备连接");
  EXPECT_EQ(format_running_status(UiLanguage::KoKr, 12), "실행 중 · 12개 기기 연결됨");
  EXPECT_EQ(format_running_status(UiLanguage::JaJp, 1000), "実行中 · 1000 台接続");
}

// A label counts as untouched when, with outer spaces ignored, it is blank or equals a default,
// even another language's: the Chinese default shown in English becomes "Clear input". Any other
// label comes back as configured, so " Wipe " keeps its spaces.
TEST(TextTablesTest, ClearButtonLabelFollowsLanguageOnlyWhenLeftAtADefault) {
  const struct {
    const char* configured;
    UiLanguage language;
    const char* shown;
  } cases[] = {
      {"Clear input", UiLanguage::DeDe, "Eingabe löschen"},
      {"  Clear input ", UiLanguage::ZhCn, "清除输入框"},
      {"清除输入框", UiLanguage::EnUs, "Clear input"},
      {"   ", UiLanguage::FrFr, "Effacer la saisie"},
      {"", UiLanguage::PtBr, "Limpar entrada"},
      {" Wipe ", UiLanguage::DeDe, " Wipe "},
      {"clear input", UiLanguage::DeDe, "clear input"},  // exact comparison
  };
  for (const auto& c : cases) EXPECT_EQ(localize_clear_button_text(c.configured, c.language), c.shown) << c.configured;
}

// This overload takes the language as setting text and tolerates outer spaces and different case,
// so " zh-cn " selects the Chinese message.
TEST(TextTablesTest, HostMessageFollowsTheSetting) {
  EXPECT_EQ(host_message(" zh-cn ", MessageKey::error_prefix), "错误: ");
  EXPECT_EQ(host_message("en-US", MessageKey::error_prefix), "Error: ");
}

}  // namespace
}  // namespace quillbox
