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

TEST(TextTablesTest, LanguageFilesAreStrictJsonWithTheirSections) {
  for (auto language : kAllLanguages) {
    auto data = embedded_asset(asset_name(language));
    ASSERT_TRUE(data) << asset_name(language);
    auto parsed = parse_json(*data);
    ASSERT_TRUE(parsed.ok()) << asset_name(language) << ": " << parsed.error().full_text();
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
  const std::map<UiLanguage, std::size_t> sizes{
      {UiLanguage::EnUs, 209}, {UiLanguage::ZhCn, 209}, {UiLanguage::ZhTw, 189}, {UiLanguage::JaJp, 115},
      {UiLanguage::DeDe, 115}, {UiLanguage::EsEs, 108}, {UiLanguage::FrFr, 108}, {UiLanguage::RuRu, 108},
      {UiLanguage::KoKr, 108}, {UiLanguage::PtBr, 108},
  };
  const auto& english = uiTextTable(UiLanguage::EnUs);
  auto english_index = [&](const std::string& key) {
    auto it = std::find_if(english.begin(), english.end(), [&](const auto& e) { return e.first == key; });
    return it == english.end() ? -1 : static_cast<int>(it - english.begin());
  };
  for (auto language : kAllLanguages) {
    const auto& table = uiTextTable(language);
    EXPECT_EQ(table.size(), sizes.at(language)) << language_code(language);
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
    for (const auto& [key, text] : uiTextTable(language)) {
      const std::string english(lookupText(UiLanguage::EnUs, key));
      EXPECT_EQ(placeholders(text), placeholders(english)) << language_code(language) << " " << key;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(english.begin(), english.end(), '\n'))
          << language_code(language) << " " << key;
      if (key.size() > 6 && key.compare(key.size() - 6, 6, "Prefix") == 0 && key != "deleteRuleConfirmPrefix") {
        const bool separated = text.ends_with(": ") || text.ends_with("：") || text.ends_with(":");
        EXPECT_TRUE(separated) << language_code(language) << " " << key << " = [" << text << "]";
      }
    }
    for (std::size_t i = 0; i < kMessageKeyCount; ++i) {
      const auto key = static_cast<MessageKey>(i);
      const auto name = std::string(messageKeyName(key));
      const std::string text(hostMessage(language, key));
      EXPECT_FALSE(text.empty()) << language_code(language) << " " << name;
      if (name.ends_with("_prefix")) {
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
    ASSERT_EQ(keys.size(), kMessageKeyCount) << language_code(language);
    for (std::size_t i = 0; i < kMessageKeyCount; ++i) {
      EXPECT_EQ(keys[i], messageKeyName(static_cast<MessageKey>(i))) << language_code(language);
    }
  }
}

TEST(TextTablesTest, GivenTextsAreExact) {
  EXPECT_EQ(lookupText(UiLanguage::EnUs, "settingsTitle"), "Settings");
  EXPECT_EQ(lookupText(UiLanguage::ZhCn, "settingsTitle"), "颜色自定义设置");
  EXPECT_EQ(lookupText(UiLanguage::ZhCn, "desktopDocumentTitle"), "羽笺 Quillbox");
  EXPECT_EQ(lookupText(UiLanguage::ZhTw, "desktopDocumentTitle"), "羽箋 Quillbox");
  EXPECT_EQ(lookupText(UiLanguage::EnUs, "mainUpdateAvailable"), "Version v{version} is available. Click to update");
  EXPECT_EQ(lookupText(UiLanguage::ZhCn, "updaterProgressLabel"), "已下载 {percent}%");
  EXPECT_EQ(lookupText(UiLanguage::EnUs, "resetColorsConfirm"),
            "Reset all color settings to defaults?\n(Port settings will not change)");
  EXPECT_EQ(lookupText(UiLanguage::ZhCn, "shortcutPadResetConfirm"), "确定要恢复默认 5 行 4 列的 20 个快捷键吗？");
  EXPECT_EQ(hostMessage(UiLanguage::EnUs, MessageKey::tray_start_failed),
            "Tray icon failed to start. Use the main window to exit fully.");
  EXPECT_EQ(hostMessage(UiLanguage::ZhCn, MessageKey::config_save_failed_prefix), "配置保存失败: ");
  EXPECT_EQ(hostMessage(UiLanguage::EnUs, MessageKey::image_files), "Image files");
}

TEST(TextTablesTest, LookupFallsBackToEnglishThenEmpty) {
  EXPECT_EQ(lookupText(UiLanguage::JaJp, "pickerTitle"), "Color Picker");
  EXPECT_EQ(lookupText(UiLanguage::RuRu, "updaterWindowTitle"), "Quillbox Update");
  EXPECT_EQ(lookupText(UiLanguage::DeDe, "noSuchKey"), "");
  EXPECT_EQ(lookupText(UiLanguage::DeDe, "SettingsTitle"), "");  // keys are case-sensitive
}

TEST(TextTablesTest, UiTextObjectIsCompleteForEveryLanguage) {
  const auto english = buildUiText(UiLanguage::EnUs);
  ASSERT_EQ(english.size(), 209u);
  for (auto language : kAllLanguages) {
    const auto text = buildUiText(language);
    ASSERT_EQ(text.size(), 209u) << language_code(language);
    auto english_key = english.begin();
    for (const auto& [key, value] : text.items()) {
      EXPECT_EQ(key, english_key.key());  // English order
      ASSERT_TRUE(value.is_string());
      EXPECT_EQ(value.get<std::string>(), lookupText(language, key)) << language_code(language) << " " << key;
      ++english_key;
    }
  }
}

TEST(TextTablesTest, SingleTexts) {
  EXPECT_EQ(logClearedText(UiLanguage::EnUs), "[Content cleared...]\n");
  EXPECT_EQ(logInitialText(UiLanguage::ZhCn), "[实时接收文本内容...]\n");
  EXPECT_EQ(logInitialText(UiLanguage::RuRu), "[Полученный текст в реальном времени...]\n");
  EXPECT_EQ(statusStoppedText(UiLanguage::JaJp), "停止中");
  EXPECT_EQ(statusReceivingText(UiLanguage::DeDe), "Eingabe wird empfangen...");
  EXPECT_EQ(foregroundDetectingText(UiLanguage::ZhTw), "[偵測中...]");
  EXPECT_EQ(defaultClearButtonText(UiLanguage::KoKr), "입력 지우기");
  for (auto language : kAllLanguages) {
    EXPECT_TRUE(logClearedText(language).ends_with("...]\n")) << language_code(language);
    EXPECT_TRUE(logInitialText(language).ends_with("...]\n")) << language_code(language);
    EXPECT_FALSE(statusStoppedText(language).empty());
    EXPECT_FALSE(foregroundDetectingText(language).empty());
    EXPECT_FALSE(accessDeniedTitle(language).empty());
    EXPECT_FALSE(accessDeniedMessage(language).empty());
  }
}

TEST(TextTablesTest, RunningStatus) {
  EXPECT_EQ(formatRunningStatus(UiLanguage::EnUs, 2), "Running · 2 device(s) connected");
  EXPECT_EQ(formatRunningStatus(UiLanguage::RuRu, 3), "Работает · подключено устройств: 3");
  EXPECT_EQ(formatRunningStatus(UiLanguage::ZhCn, 0), "已启动 · 0 设备连接");
  EXPECT_EQ(formatRunningStatus(UiLanguage::KoKr, 12), "실행 중 · 12개 기기 연결됨");
  EXPECT_EQ(formatRunningStatus(UiLanguage::JaJp, 1000), "実行中 · 1000 台接続");
}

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
  for (const auto& c : cases) EXPECT_EQ(localizeClearButtonText(c.configured, c.language), c.shown) << c.configured;
}

TEST(TextTablesTest, HostMessageFollowsTheSetting) {
  EXPECT_EQ(hostMessage(" zh-cn ", MessageKey::error_prefix), "错误: ");
  EXPECT_EQ(hostMessage("en-US", MessageKey::error_prefix), "Error: ");
}

}  // namespace
}  // namespace quillbox
