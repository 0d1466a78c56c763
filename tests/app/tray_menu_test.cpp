// The tray menu as data, the commands of its items and the tip.

#include "app/tray_menu.hpp"

#include <gtest/gtest.h>

#include "app/expected_tray_menu.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillbox {
namespace {

using Kind = TrayMenuItem::Kind;
using testing::describe;
using testing::english_menu;
using testing::expected_menu;

TEST(TrayMenuTest, ItemsLabelsAndTheSelectedLanguage) {
  // The setting is the stored text and decides the mark; the code is the effective language and
  // decides the labels. The two vary independently in the rows.
  struct Case {
    const char* setting;
    const char* code;
    std::vector<TrayMenuItem> menu;
  };
  // For example, pt-BR with the unknown code xx-YY gives English labels but still marks pt-BR,
  // while de-de marks nothing because its case differs from the stored value.
  const std::vector<Case> cases = {
      {"System", "en-US", english_menu("System")},
      {"de-DE", "de-DE",
       expected_menu("Fenster anzeigen", "Sprache (Language)", "Beenden und Programmordner öffnen", "Beenden",
                     "de-DE")},
      // The check mark needs the stored text exactly; the menu language
      // comes from the effective code, read like any language code.
      {"de-de", "en-US", english_menu("")},
      {"system", "en-US", english_menu("")},
      {"", "en-US", english_menu("")},
      {"System", "ja-JP",
       expected_menu("ウィンドウを表示", "言語 (Language)", "終了してプログラムフォルダーを開く", "終了", "System")},
      {"ja-JP", "ja-jp",
       expected_menu("ウィンドウを表示", "言語 (Language)", "終了してプログラムフォルダーを開く", "終了", "ja-JP")},
      {"pt-BR", "xx-YY", english_menu("pt-BR")},
      {"System", "", english_menu("System")},
  };
  for (const auto& c : cases) {
    // Names the failing row by both of its inputs.
    SCOPED_TRACE(std::string(c.setting) + " / " + c.code);
    // Compares whole menus, so order, ids, labels, marks and submenu entries all have to agree.
    EXPECT_EQ(build_tray_menu(c.setting, c.code), c.menu);
  }
}

// The languages are one radio group: every stored value selects its own
// item and nothing else.
TEST(TrayMenuTest, TheLanguagesAreOneRadioGroupMarkingTheStoredValue) {
  // The last entry is a label, not a stored value, and must select nothing.
  const std::vector<std::string> values = {"System", "zh-CN", "zh-TW", "en-US", "ja-JP", "de-DE",
                                           "es-ES",  "fr-FR", "ru-RU", "ko-KR", "pt-BR", "Deutsch"};
  for (const auto& value : values) {
    const auto menu = build_tray_menu(value, "en-US");
    // The sizes are asserted before indexing, so a shorter menu fails the test instead of being
    // read past its end.
    ASSERT_EQ(menu.size(), 6u);
    // The language submenu is the third item, after the show command and a separator.
    const auto& languages = menu[2].children;
    ASSERT_EQ(languages.size(), 11u);
    std::vector<std::string> selected;
    for (const auto& item : languages) {
      EXPECT_EQ(item.kind, Kind::Radio) << item.label;
      // The mark is checked through the item's command, so a mark on an item with the wrong id
      // fails too.
      if (item.selected) selected.push_back(describe(tray_command_for(item.id)));
    }
    const auto expected =
        value == "Deutsch" ? std::vector<std::string>{} : std::vector<std::string>{"language " + value};
    // Comparing the whole list also catches a second marked item.
    EXPECT_EQ(selected, expected) << value;
  }
}

TEST(TrayMenuTest, EveryItemSendsItsCommand) {
  // The unused ids sit right beside the used ranges: 1000 and 1004 around the commands, 1099 and
  // 1111 around the languages. 0 is the id of separators and of the submenu itself, which send
  // nothing.
  const std::vector<std::pair<int, std::string>> cases = {{1001, "show"},
                                                          {1002, "exit"},
                                                          {1003, "open-folder"},
                                                          {1100, "language System"},
                                                          {1101, "language zh-CN"},
                                                          {1102, "language zh-TW"},
                                                          {1103, "language en-US"},
                                                          {1104, "language ja-JP"},
                                                          {1105, "language de-DE"},
                                                          {1106, "language es-ES"},
                                                          {1107, "language fr-FR"},
                                                          {1108, "language ru-RU"},
                                                          {1109, "language ko-KR"},
                                                          {1110, "language pt-BR"},
                                                          {0, "none"},
                                                          {1000, "none"},
                                                          {1004, "none"},
                                                          {1099, "none"},
                                                          {1111, "none"},
                                                          {-1, "none"}};
  for (const auto& [id, command] : cases) EXPECT_EQ(describe(tray_command_for(id)), command) << id;
  // Every item of the menu maps to a command.
  for (const auto& item : build_tray_menu("System", "en-US")) {
    // Separators and the submenu entry are skipped here because their id 0 has no command.
    if (item.kind == Kind::Command) {
      EXPECT_TRUE(tray_command_for(item.id)) << item.label;
    }
    // Items without a submenu have no children, so this loop does nothing for them.
    for (const auto& child : item.children) EXPECT_TRUE(tray_command_for(child.id)) << child.label;
  }
}

// The limit counts UTF-16 units, not bytes or characters: "文" is three bytes in UTF-8 but one
// unit, an emoji is four bytes and two units.
TEST(TrayMenuTest, TheTipKeepsAtMost127Utf16Units) {
  const std::string a126(126, 'a');
  const std::string a127(127, 'a');
  std::string cjk127, cjk130;
  // The first 127 characters go to cjk127 and the remaining 3 to cjk130.
  for (int i = 0; i < 130; ++i) (i < 127 ? cjk127 : cjk130) += "文";
  // Joining them gives 130 characters that begin with exactly the text expected after the cut.
  cjk130 = cjk127 + cjk130;
  // With 126 letters an emoji would fill units 127 and 128, so it is dropped whole and 126 units
  // remain; half a pair would not be valid text. With 125 letters it ends at 127 and stays. The
  // invalid byte comes back as the replacement character.
  const struct {
    const char* what;
    std::string tip;
    std::string shown;
  } cases[] = {
      {"short", "Quillbox v1.33", "Quillbox v1.33"},
      {"CJK counts one unit each", "羽笺 Quillbox v1.33", "羽笺 Quillbox v1.33"},
      {"exactly 127", a127, a127},
      {"128 is cut", a127 + "b", a127},
      {"a pair that would end at 128 is dropped", a126 + "😀", a126},
      {"a pair that ends at 127 stays", std::string(125, 'a') + "😀", std::string(125, 'a') + "😀"},
      {"three-byte characters count one unit each", cjk130, cjk127},
      {"invalid bytes are replaced", "v\xff", "v\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_tip_text(c.tip), c.shown) << c.what;
}

}  // namespace
}  // namespace quillbox
