// The color picker's host side: color and list normalization, the theme
// palette, and the picker commands against fake windows.

#include "desktop/color_picker.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_desktop.hpp"

namespace quillbox {
namespace {

using testing::DesktopTest;
using testing::FakeWindow;
using testing::read_text;
using testing::UnwritableDir;

constexpr std::string_view kPickerStatePrefix = "window.__QUILLBOX_SET_PICKER_STATE__(";
constexpr std::string_view kPickResultPrefix = "window.__QUILLBOX_PICK_COLOR_RESULT__(";

// Outer whitespace and a single "#" are optional, and the result is upper case. Three digits are
// doubled, so "abc" becomes "#AABBCC"; of eight digits the first two are dropped, so "#80FF0000"
// becomes "#FF0000". Other lengths, a second "#" and inner spaces give no value.
TEST(NormalizeColorTest, AcceptsThreeSixAndEightDigitsOnly) {
  const struct {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"abc", "#AABBCC"},           {"#abc", "#AABBCC"},      {"  #1a2B3c\t", "#1A2B3C"}, {"#80FF0000", "#FF0000"},
      {"80ff0000", "#FF0000"},      {"#12345", std::nullopt}, {"#1234", std::nullopt},    {"#1234567", std::nullopt},
      {"#123456789", std::nullopt}, {"##abc", std::nullopt},  {"#ggg", std::nullopt},     {"#12 345", std::nullopt},
      {"", std::nullopt},           {"   ", std::nullopt},    {"#", std::nullopt},        {"rgb(1,2,3)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_color(c.text), c.expected) << '"' << c.text << '"';
}

// An invalid entry is replaced by white in its own place and not removed, so the valid colors
// around it keep their positions. In the mixed case "#80123456" therefore stays fourth, as
// "#123456".
TEST(NormalizeCustomColorsTest, AlwaysThirtyValidColors) {
  const std::string white = "#FFFFFF";
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) {
    char text[8];
    // These are lower-case digits without "#", so the long list also passes through normalization.
    // The thirtieth entry is i = 29, hexadecimal 1d, which comes back as "#00001D".
    std::snprintf(text, sizeof text, "%06x", i);
    forty.emplace_back(text);
  }
  const struct {
    const char* name;
    std::vector<std::string> input;
    std::vector<std::string> head;  // then "#FFFFFF" up to 30
  } cases[] = {
      {"empty", {}, {}},
      {"short and mixed", {"abc", "nope", "", "#80123456"}, {"#AABBCC", white, white, "#123456"}},
  };
  for (const auto& c : cases) {
    auto expected = c.head;
    expected.resize(30, white);
    EXPECT_EQ(normalize_custom_colors(c.input), expected) << c.name;
  }
  const auto cut = normalize_custom_colors(forty);
  ASSERT_EQ(cut.size(), 30u);
  EXPECT_EQ(cut.front(), "#000000");
  EXPECT_EQ(cut.back(), "#00001D") << "the first 30 are kept";
}

// The palette computed again with whole numbers: x is a fraction n / d, so
// the whole-number part of a + (b - a) * n / d needs no floating point.
std::string exact_mix(unsigned a, unsigned b, long n, long d) {
  std::string out = "#";
  // Shifts of 16, 8 and 0 pick the red, green and blue bytes, which are mixed independently and
  // written in that order.
  for (int shift : {16, 8, 0}) {
    const long from = (a >> shift) & 0xFF;
    const long to = (b >> shift) & 0xFF;
    // Everything is put over d before the single division, so the result is rounded down even when
    // the channel falls. From 255 to 133 at 1/11 this gives 2683 / 11 = 243; dividing the change
    // on its own would cut -122 / 11 to -11 and give 244.
    const long value = (from * d + (to - from) * n) / d;  // never negative here
    char text[3];
    std::snprintf(text, sizeof text, "%02lX", value);
    out += text;
  }
  return out;
}

// The palette is a flat list of 12 rows with 10 colors each, so row i, column j is at i * 10 + j.
// Columns 0 and 9 are greys and columns 1 to 8 each belong to one base color.
TEST(ThemePaletteTest, RowsOfTenFromGreysAndEightBases) {
  const auto& palette = theme_palette();
  ASSERT_EQ(palette.size(), 120u);
  const std::vector<std::string> row0(palette.begin(), palette.begin() + 10);
  EXPECT_EQ(row0, (std::vector<std::string>{"#FFFFFF", "#EDB9B9", "#FFEDB9", "#FFFFB9", "#E1F2CF", "#B9E9CF", "#B9E9FA",
                                            "#B9D8ED", "#D8C6E5", "#858585"}));
  // Row 6 holds the bases unmixed: rows above it are lighter and rows below it darker.
  EXPECT_EQ(palette[6 * 10 + 1], "#C00000");
  EXPECT_EQ(palette[11 * 10 + 9], "#000000");

  const unsigned bases[] = {0xC00000, 0xFFC000, 0xFFFF00, 0x92D050, 0x00B050, 0x00B0F0, 0x0070C0, 0x7030A0};
  for (long i = 0; i < 12; ++i) {
    for (long j = 0; j < 10; ++j) {
      std::string expected;
      if (j == 0) {
        // Column 0 runs from white in row 0 to 858585 in row 11, and column 9 continues from
        // 858585 to black. Dividing by 11 makes the twelfth row land exactly on the end color.
        expected = exact_mix(0xFFFFFF, 0x858585, i, 11);
      } else if (j == 9) {
        expected = exact_mix(0x858585, 0x000000, i, 11);
      } else if (i <= 6) {
        // The share of white falls from 510/700 in row 0 to nothing in row 6. For the base C00000
        // in row 0, red is (192 * 700 + 63 * 510) / 700 = 237, or ED, and the other two channels
        // are 185, or B9, giving "#EDB9B9".
        expected = exact_mix(bases[j - 1], 0xFFFFFF, (6 - i) * 85, 700);
      } else {
        // The share of black grows by 75/600 a row and stops at 375/600 in row 11, so no base
        // reaches full black. C00000 ends with red at 192 * 225 / 600 = 72, which is "#480000".
        expected = exact_mix(bases[j - 1], 0x000000, (i - 6) * 75, 600);
      }
      EXPECT_EQ(palette[i * 10 + j], expected) << "row " << i << " column " << j;
    }
  }
}

// Offsets of 60, 20 and 0 are tried on both axes in that order, and the first place that counts as
// visible wins. From 1820,1010 the offset 60 fails and 20 gives 1840,1030; from 1830,1030 only the
// base point itself is left. A negative position is fine as long as the window still reaches onto
// the monitor.
TEST(ColorPickerPositionTest, FirstVisibleOfThreeOffsets) {
  const std::vector<ScreenRect> monitors{ScreenRect{0, 0, 1920, 1080}};
  const struct {
    std::optional<WindowPosition> base;
    std::optional<WindowPosition> expected;
  } cases[] = {
      {WindowPosition{100, 50}, WindowPosition{160, 110}},
      {WindowPosition{-100, -100}, WindowPosition{-40, -40}},
      {WindowPosition{1820, 1010}, WindowPosition{1840, 1030}},
      {WindowPosition{1830, 1030}, WindowPosition{1830, 1030}},
      {WindowPosition{5000, 50}, std::nullopt},
      {WindowPosition{INT32_MAX - 10, INT32_MAX - 10}, std::nullopt},  // no overflow
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(color_picker_position(c.base, monitors), c.expected)
        << (c.base ? std::to_string(c.base->x) + "," + std::to_string(c.base->y) : "none");
  }
}

// Commands go in as the JSON text a page would send, and results are read from the fake windows,
// the settings file and state_. The helpers keep one settings window per test and look the picker
// up anew each time, because many commands destroy it.
class ColorPickerTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // The file starts out equal to the settings in memory, so tests can compare it before and
    // after a command. The base SetUp has to come first, since it prepares what is written here.
    write_disk(state_.settings());
  }

  // Opens the settings window and from it the picker for `field`.
  FakeWindow* open_picker(std::string_view field = "WindowBackground") {
    // The window is opened once and reused. A test that destroys it must set settings_ back to
    // null, or the next call would work with a dangling pointer.
    if (!settings_) settings_ = open_settings();
    // The request is sent as the settings window because open requests from other windows are
    // ignored.
    command(WindowKind::Settings, R"({"cmd":"open_color_picker","payload":{"field":")" + std::string(field) +
                                      R"(","label":"Window","currentColor":"#123456","defaultColor":"#1a1a2e"}})");
    return picker();
  }
  // The slot owns the window, so the pointer is good only until the picker closes. An empty slot
  // gives null.
  FakeWindow* picker() { return dynamic_cast<FakeWindow*>(state_.window(WindowKind::ColorPicker)); }
  void command(WindowKind from, const std::string& text) { DesktopTest::command(from, text); }
  Json picker_state() { return picker() ? picker()->last_argument(kPickerStatePrefix) : Json(nullptr); }

  // Not owned: the window belongs to its slot in state_.
  FakeWindow* settings_ = nullptr;
};

TEST_F(ColorPickerTest, OpenMakesAFixedFramelessWindowBesideSettingsAndPushesTheRequest) {
  settings_ = open_settings();
  settings_->position = {300, 200};
  // The blanks around the field and the color are there to be trimmed, and label and defaultColor
  // are left out to bring up their fallbacks. The customColors sent along are ignored: the push
  // below carries the stored list, filled up with white.
  command(WindowKind::Settings, R"({"cmd":"open_color_picker","payload":{"field":" WindowBackground ",)"
                                R"("currentColor":" abc ","customColors":["#000000"]}})");
  auto* window = picker();
  ASSERT_NE(window, nullptr);
  const auto& params = factory_.requests.back();
  EXPECT_EQ(params.kind, WindowKind::ColorPicker);
  EXPECT_EQ(params.title, "Color Picker");
  EXPECT_EQ(params.width, 800);
  EXPECT_EQ(params.height, 530);
  EXPECT_EQ(params.max_width, 800);
  EXPECT_EQ(params.max_height, 530);
  EXPECT_FALSE(params.resizable);
  EXPECT_FALSE(params.decorated);
  EXPECT_TRUE(params.always_on_top);
  EXPECT_TRUE(params.visible);
  // The settings window's 300,200 moved by the first offset, 60 on both axes.
  EXPECT_EQ(params.position, (WindowPosition{360, 260}));
  EXPECT_NE(params.html.find("__QUILLBOX_SET_PICKER_STATE__"), std::string::npos) << "the picker's own page";
  EXPECT_EQ(window->present_calls, 1) << "focused on open";

  ASSERT_EQ(window->count(kPickerStatePrefix), 1u);
  const auto pushed = picker_state();
  std::vector<std::string> members;
  for (const auto& [key, value] : pushed.items()) members.push_back(key);
  // Comparing vectors fixes the order of the members as well as their names.
  EXPECT_EQ(members, (std::vector<std::string>{"field", "label", "currentColor", "defaultColor", "themeColors",
                                               "customColors", "language", "htmlLang", "uiText"}));
  EXPECT_EQ(pushed["field"], "WindowBackground");
  EXPECT_EQ(pushed["label"], "WindowBackground") << "a missing label shows the field";
  EXPECT_EQ(pushed["currentColor"], "abc") << "kept as sent";
  EXPECT_EQ(pushed["defaultColor"], "#000000");
  EXPECT_EQ(pushed["themeColors"].size(), 120u);
  EXPECT_EQ(pushed["customColors"], Json(std::vector<std::string>(30, "#FFFFFF")));
  EXPECT_EQ(pushed["language"], "en-US");
  EXPECT_EQ(pushed["uiText"]["pickerTitle"], "Color Picker");
  EXPECT_EQ(log_after_start(), "");

  // Nothing changed: the pushes that end every command and tick send nothing more.
  run_tick(state_);
  handle_window_event(state_, WindowKind::ColorPicker, WindowEventKind::FocusGained);
  EXPECT_EQ(window->count(kPickerStatePrefix), 1u);
  // The page's "picker_ready" gets the whole state again.
  command(WindowKind::ColorPicker, R"({"cmd":"picker_ready"})");
  EXPECT_EQ(window->count(kPickerStatePrefix), 2u);
}

TEST_F(ColorPickerTest, FieldChecksOfOpen) {
  settings_ = open_settings();
  // A field that is absent, blank or not a string counts as missing. Names are case-sensitive, so
  // "windowbackground" is unknown, while the dotted shortcut pad names are accepted. A null label
  // marks the cases that must be refused.
  const struct {
    const char* payload;
    std::string log;  // empty: the picker opens
    const char* label;
  } cases[] = {
      {R"({})", line(MessageKey::color_picker_missing_args), nullptr},
      {R"(null)", line(MessageKey::color_picker_missing_args), nullptr},
      {R"({"field":"   "})", line(MessageKey::color_picker_missing_args), nullptr},
      {R"({"field":5})", line(MessageKey::color_picker_missing_args), nullptr},
      {R"({"field":"Port","label":"Port"})", line(MessageKey::color_picker_unknown_field_prefix, "Port"), nullptr},
      {R"({"field":"windowbackground"})", line(MessageKey::color_picker_unknown_field_prefix, "windowbackground"),
       nullptr},
      {R"({"field":"ShortcutPadSlots.12.TextColor","label":" Text "})", "", "Text"},
      {R"({"field":"ShortcutPadSlots.0.BackgroundColor","label":"  "})", "", "ShortcutPadSlots.0.BackgroundColor"},
  };
  for (const auto& c : cases) {
    // Putting the initial text back leaves log_after_start with the output of this case alone.
    state_.log.replace(std::string(log_initial_text(UiLanguage::EnUs)));
    command(WindowKind::Settings, std::string(R"({"cmd":"open_color_picker","payload":)") + c.payload + "}");
    EXPECT_EQ(log_after_start(), c.log) << c.payload;
    if (c.label) {
      ASSERT_TRUE(state_.pick_request) << c.payload;
      EXPECT_EQ(state_.pick_request->label, c.label) << c.payload;
      EXPECT_NE(picker(), nullptr);
      close_color_picker(state_);
    } else {
      EXPECT_FALSE(state_.pick_request) << c.payload;
      EXPECT_EQ(picker(), nullptr) << c.payload;
    }
  }
}

TEST_F(ColorPickerTest, SecondOpenReplacesTheRequestInTheSameWindowAndBadOnesKeepIt) {
  auto* window = open_picker("WindowBackground");
  ASSERT_NE(window, nullptr);
  // Hiding the window first shows that the second open makes it visible again and does not merely
  // replace the request.
  window->visible = false;
  const auto windows_made = factory_.requests.size();
  open_picker("LinkColor");
  EXPECT_EQ(picker(), window);
  EXPECT_EQ(factory_.requests.size(), windows_made);
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(window->present_calls, 2);
  EXPECT_EQ(picker_state()["field"], "LinkColor");

  // A copy, so that a change to the stored request would be noticed. The field is checked before
  // the old request is touched, which is why "Port" leaves request and window as they were.
  const auto request = *state_.pick_request;
  open_picker("Port");
  EXPECT_EQ(state_.pick_request, request);
  EXPECT_EQ(picker(), window);
  EXPECT_EQ(log_after_start(), line(MessageKey::color_picker_unknown_field_prefix, "Port"));

  // Only the settings window may open it.
  close_color_picker(state_);
  command(WindowKind::Main, R"({"cmd":"open_color_picker","payload":{"field":"LinkColor"}})");
  command(WindowKind::ColorPicker, R"({"cmd":"open_color_picker","payload":{"field":"LinkColor"}})");
  EXPECT_EQ(picker(), nullptr);
  EXPECT_FALSE(state_.pick_request);
}

TEST_F(ColorPickerTest, BasePointFallsBackFromSettingsToItsRecordToMain) {
  // No settings window is opened in this test, so the stored place is the first base point
  // available: 500,400 moved by 60 gives 560,460.
  state_.settings().settings_window_x = 500;
  state_.settings().settings_window_y = 400;
  main_->position = {10, 20};
  // No settings window: its stored place.
  handle_desktop_command(state_, WindowKind::Settings,
                         R"({"cmd":"open_color_picker","payload":{"field":"LinkColor"}})");
  ASSERT_NE(picker(), nullptr);
  EXPECT_EQ(factory_.requests.back().position, (WindowPosition{560, 460}));
  close_color_picker(state_);
  // Nor a stored one: the main window's.
  state_.settings().settings_window_x.reset();
  handle_desktop_command(state_, WindowKind::Settings,
                         R"({"cmd":"open_color_picker","payload":{"field":"LinkColor"}})");
  EXPECT_EQ(factory_.requests.back().position, (WindowPosition{70, 80}));
  close_color_picker(state_);
  // Nothing at all: the system places it.
  state_.slot(WindowKind::Main).window.reset();
  // The window behind this pointer was destroyed with the slot's content, so the pointer must not
  // be used again.
  main_ = nullptr;
  handle_desktop_command(state_, WindowKind::Settings,
                         R"({"cmd":"open_color_picker","payload":{"field":"LinkColor"}})");
  EXPECT_EQ(factory_.requests.back().position, std::nullopt);
}

TEST_F(ColorPickerTest, FailedCreationDropsTheRequestAndLogsTheError) {
  settings_ = open_settings();
  // Set only after the settings window exists, because that window comes from the same factory.
  factory_.fail = true;
  command(WindowKind::Settings, R"({"cmd":"open_color_picker","payload":{"field":"LinkColor"}})");
  // A request left behind would have no window to answer it, so a failed creation has to clear it.
  EXPECT_FALSE(state_.pick_request);
  EXPECT_EQ(picker(), nullptr);
  EXPECT_EQ(log_after_start(),
            line(MessageKey::open_color_picker_failed_prefix,
                 window_creation_error_text(Error("failed to create color picker window"), "WebKitGTK 2.44.0")));
}

TEST_F(ColorPickerTest, OkReturnsTheNormalizedColorOrKeepsThePickerOpen) {
  // The field in the answer is optional: when absent or not a string, the one from the open
  // request is used. When it is a string it must match exactly, without trimming, so " LinkColor"
  // is a mismatch. The color is normalized before it is passed on, and anything that is not a
  // valid color string is refused.
  const struct {
    const char* payload;
    std::string log;     // empty: accepted
    const char* result;  // the settings page's argument
  } cases[] = {
      {R"({"field":"LinkColor","color":"abc"})", "", R"({"field":"LinkColor","color":"#AABBCC"})"},
      {R"({"color":"#80ff0000"})", "", R"({"field":"LinkColor","color":"#FF0000"})"},
      {R"({"field":7,"color":"#010203"})", "", R"({"field":"LinkColor","color":"#010203"})"},
      {R"({"field":"LinkColor","color":"#12345"})", line(MessageKey::color_picker_invalid_color), nullptr},
      {R"({"field":"LinkColor"})", line(MessageKey::color_picker_invalid_color), nullptr},
      {R"({"field":"LinkColor","color":123456})", line(MessageKey::color_picker_invalid_color), nullptr},
      {R"({"field":"WindowBackground","color":"#000000"})", line(MessageKey::color_picker_field_mismatch), nullptr},
      {R"({"field":" LinkColor","color":"#000000"})", line(MessageKey::color_picker_field_mismatch), nullptr},
  };
  for (const auto& c : cases) {
    state_.log.replace(std::string(log_initial_text(UiLanguage::EnUs)));
    auto* window = open_picker("LinkColor");
    ASSERT_NE(window, nullptr);
    // Results of earlier cases stay recorded in the settings window, so a refusal is shown by an
    // unchanged count.
    const auto results_before = settings_->count(kPickResultPrefix);
    command(WindowKind::ColorPicker, std::string(R"({"cmd":"picker_ok","payload":)") + c.payload + "}");
    EXPECT_EQ(log_after_start(), c.log) << c.payload;
    if (c.result) {
      EXPECT_EQ(settings_->last_argument(kPickResultPrefix), parse_json(c.result).value()) << c.payload;
      EXPECT_EQ(picker(), nullptr) << c.payload;
      EXPECT_FALSE(state_.pick_request) << c.payload;
    } else {
      EXPECT_EQ(settings_->count(kPickResultPrefix), results_before) << c.payload;
      EXPECT_EQ(picker(), window) << c.payload << ": the user may try again";
      EXPECT_TRUE(state_.pick_request) << c.payload;
      // A refused answer leaves the picker open, so it is closed here to start the next case with
      // a new one.
      close_color_picker(state_);
    }
  }
  // Without a request it only closes.
  state_.slot(WindowKind::ColorPicker).window = std::make_unique<FakeWindow>();
  command(WindowKind::ColorPicker, R"({"cmd":"picker_ok","payload":{"field":"LinkColor","color":"#000000"}})");
  EXPECT_EQ(picker(), nullptr);
}

TEST_F(ColorPickerTest, EveryWayOfClosingDropsPickerAndRequest) {
  // The cases run in order on one fixture, and settings_ stays set after the settings window was
  // cancelled or closed. The picker can therefore be opened again from a settings window that is
  // only hidden.
  const struct {
    const char* name;
    std::function<void()> close;
  } ways[] = {
      {"cancel", [this] { command(WindowKind::ColorPicker, R"({"cmd":"picker_cancel"})"); }},
      {"close request",
       [this] { handle_window_event(state_, WindowKind::ColorPicker, WindowEventKind::CloseRequested); }},
      {"settings cancelled", [this] { command(WindowKind::Settings, R"({"cmd":"cancel_settings"})"); }},
      {"settings closed",
       [this] { handle_window_event(state_, WindowKind::Settings, WindowEventKind::CloseRequested); }},
      {"settings destroyed",
       [this] {
         handle_window_event(state_, WindowKind::Settings, WindowEventKind::Destroyed);
         // The pointer went stale with the event above; null makes the next open_picker open the
         // settings window again.
         settings_ = nullptr;
       }},
      {"exit", [this] { command(WindowKind::Main, R"({"cmd":"exit"})"); }},
  };
  for (const auto& way : ways) {
    ASSERT_NE(open_picker(), nullptr) << way.name;
    way.close();
    EXPECT_EQ(picker(), nullptr) << way.name;
    EXPECT_FALSE(state_.pick_request) << way.name;
    // The last pushed state has to go with the window. Since equal state is not sent twice, a
    // leftover copy could keep a new picker from getting its first push.
    EXPECT_TRUE(state_.slot(WindowKind::ColorPicker).last_state.empty()) << way.name;
  }
}

TEST_F(ColorPickerTest, DragMovesOnlyThePickerAndOnlyFromItsPage) {
  auto* window = open_picker();
  ASSERT_NE(window, nullptr);
  command(WindowKind::Settings, R"({"cmd":"picker_drag"})");
  command(WindowKind::Main, R"({"cmd":"picker_drag"})");
  EXPECT_EQ(window->move_drags, 0);
  EXPECT_EQ(settings_->move_drags, 0);
  command(WindowKind::ColorPicker, R"({"cmd":"picker_drag","payload":null})");
  EXPECT_EQ(window->move_drags, 1);
}

TEST_F(ColorPickerTest, AddCustomPutsTheColorFirstInTheFilesListAndPushesIt) {
  // The list in the file is made to differ from the one in memory, so the result tells which of
  // them was extended.
  auto on_disk = state_.settings();
  on_disk.custom_colors = {"#112233", "nonsense", "abc"};
  write_disk(on_disk);  // the file's list counts, not the one in memory
  auto* window = open_picker();
  ASSERT_NE(window, nullptr);
  command(WindowKind::ColorPicker, R"({"cmd":"picker_add_custom","payload":{"color":"#80a0b0c0"}})");
  // The new color loses its first two digits and goes in front. The file's entries follow in
  // order, with "nonsense" turned white in its place, and the rest is filled up to 30.
  std::vector<std::string> expected{"#A0B0C0", "#112233", "#FFFFFF", "#AABBCC"};
  expected.resize(30, "#FFFFFF");
  EXPECT_EQ(disk().custom_colors, expected);
  EXPECT_EQ(state_.settings().custom_colors, expected);
  EXPECT_EQ(picker_state()["customColors"], Json(expected));
  EXPECT_EQ(picker_state()["currentColor"], "#A0B0C0");

  // A color already there gets a second copy in front; the last one drops.
  on_disk.custom_colors = expected;
  // A distinct last color makes the loss visible: the insertion pushes it to place 31, where it is
  // cut, and the white before it becomes entry 29.
  on_disk.custom_colors.back() = "#010101";
  write_disk(on_disk);
  command(WindowKind::ColorPicker, R"({"cmd":"picker_add_custom","payload":{"color":"#112233"}})");
  EXPECT_EQ(disk().custom_colors[0], "#112233");
  EXPECT_EQ(disk().custom_colors[2], "#112233");
  EXPECT_EQ(disk().custom_colors[29], "#FFFFFF");
  EXPECT_EQ(log_after_start(), "");

  // An invalid color, no color and a payload that is not an object end in the same message, and
  // the file keeps its exact bytes.
  for (const char* payload : {R"({"color":"#12345"})", R"({})", R"("abc")"}) {
    const auto file_before = read_text(state_.settings_path);
    command(WindowKind::ColorPicker, std::string(R"({"cmd":"picker_add_custom","payload":)") + payload + "}");
    EXPECT_EQ(log_after_start(), line(MessageKey::custom_colors_invalid_color)) << payload;
    EXPECT_EQ(read_text(state_.settings_path), file_before) << payload;
    state_.log.replace(std::string(log_initial_text(UiLanguage::EnUs)));
  }
}

TEST_F(ColorPickerTest, UnwritableSettingsFileKeepsTheListInMemory) {
  auto* window = open_picker();
  ASSERT_NE(window, nullptr);
  const auto before = state_.settings().custom_colors;
  const auto request = *state_.pick_request;
  {
    UnwritableDir locked(dir_.path());
    if (!locked.active()) GTEST_SKIP() << "this machine cannot make a directory read-only";
    command(WindowKind::ColorPicker, R"({"cmd":"picker_add_custom","payload":{"color":"#00FF00"}})");
    command(WindowKind::Main, R"({"cmd":"save_custom_colors","payload":{"colors":["#00FF00"]}})");
  }
  const auto added = log_after_start();
  const std::string prefix(host_message(UiLanguage::EnUs, MessageKey::custom_colors_write_failed_prefix));
  ASSERT_TRUE(added.starts_with(prefix)) << added;
  EXPECT_GT(added.find('\n'), prefix.size()) << "the error follows the prefix";
  // The search starts at 1 to pass over the prefix at position 0. The second prefix must follow
  // the first newline directly, which proves that each command wrote one line.
  EXPECT_EQ(added.find(prefix, 1), added.find('\n') + 1) << "one line per command: " << added;
  EXPECT_EQ(state_.settings().custom_colors, before);
  // The picker takes over the new color only after a successful save, so a failed one leaves the
  // whole request as it was.
  EXPECT_EQ(state_.pick_request, request) << "the picker keeps its color";
  EXPECT_EQ(window->count(kPickerStatePrefix), 1u) << "nothing changed to push";
}

TEST_F(ColorPickerTest, SaveCustomColorsTakesTheFirstThirtyStrings) {
  Json forty = Json::array();
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06X", i + 1);
    forty.push_back(text);
    if (i < 30) expected.emplace_back(text);
  }
  // Entries that are not strings are skipped without taking a place, but "nope" is a string and
  // becomes white. That leaves three entries: "#AABBCC", "#FFFFFF" and "#123456".
  Json mixed = Json::array({1, "abc", 2.5, nullptr, "nope", Json::array({"#010101"}), "#80123456"});
  std::vector<std::string> mixed_expected{"#AABBCC", "#FFFFFF", "#123456"};
  mixed_expected.resize(30, "#FFFFFF");
  // Thirty numbers come before the real colors. If the list were cut to 30 before the numbers were
  // dropped, no color would be left.
  Json numbers_first = Json::array();
  for (int i = 0; i < 30; ++i) numbers_first.push_back(i);
  for (const auto& entry : forty) numbers_first.push_back(entry);

  const struct {
    const char* name;
    Json colors;
    std::vector<std::string> expected;
  } cases[] = {
      {"forty strings", forty, expected},
      {"numbers and others skipped", mixed, mixed_expected},
      {"numbers do not count toward thirty", numbers_first, expected},
      {"empty", Json::array(), std::vector<std::string>(30, "#FFFFFF")},
  };
  for (const auto& c : cases) {
    Json payload = Json::object();
    payload["colors"] = c.colors;
    Json message = Json::object();
    message["cmd"] = "save_custom_colors";
    message["payload"] = payload;
    command(WindowKind::Main, to_compact_json(message));
    EXPECT_EQ(disk().custom_colors, c.expected) << c.name;
    EXPECT_EQ(state_.settings().custom_colors, c.expected) << c.name;
  }
  EXPECT_EQ(log_after_start(), "");

  const auto file_before = read_text(state_.settings_path);
  // A missing or null value, a string and an object are all refused as missing arguments without
  // writing. An empty array is different: above, it is accepted and resets the list to 30 whites.
  for (const char* payload : {R"({})", R"({"colors":"#FFFFFF"})", R"(null)", R"({"colors":{}})"}) {
    command(WindowKind::Settings, std::string(R"({"cmd":"save_custom_colors","payload":)") + payload + "}");
    EXPECT_EQ(log_after_start(), line(MessageKey::custom_colors_missing_args)) << payload;
    state_.log.replace(std::string(log_initial_text(UiLanguage::EnUs)));
  }
  EXPECT_EQ(read_text(state_.settings_path), file_before);
}

TEST_F(ColorPickerTest, FocusAndLanguageRepushOnlyWhatChanged) {
  auto* window = open_picker();
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(window->count(kPickerStatePrefix), 1u);
  // Custom colors saved elsewhere reach the picker on its next focus.
  state_.settings().custom_colors = {"#ABCDEF"};
  handle_window_event(state_, WindowKind::ColorPicker, WindowEventKind::FocusGained);
  ASSERT_EQ(window->count(kPickerStatePrefix), 2u);
  EXPECT_EQ(picker_state()["customColors"][0], "#ABCDEF");

  // The command comes from the settings page, yet the open picker must follow: its title changes
  // at once and its state is pushed again in the new language.
  command(WindowKind::Settings, R"({"cmd":"set_language","payload":{"languageMode":"zh-CN"}})");
  EXPECT_EQ(window->titles.back(), std::string(lookup_text(UiLanguage::ZhCn, "pickerTitle")));
  EXPECT_EQ(picker_state()["language"], "zh-CN");
  EXPECT_EQ(picker_state()["uiText"]["ok"], std::string(lookup_text(UiLanguage::ZhCn, "ok")));
}

}  // namespace
}  // namespace quillbox
