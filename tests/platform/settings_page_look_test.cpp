// The settings page as WebKitGTK draws it on a private Xvfb display: the
// chosen language in the language list must read clearly. The toolkit, not
// Chromium, draws native form controls here, so only a real WebKitGTK view
// shows how they look.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "core/json.hpp"
#include "desktop/window_geometry.hpp"
#include "i18n/text_tables.hpp"
#include "linux/gtk_windows.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

// Last: Xlib defines macros (None, Bool) that clash with the test framework.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace quillbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives the default main context until done() holds or the limit passes, and tells which of the
// two happened. GTK events, page messages and snapshot callbacks are delivered only while the loop
// runs, so a plain sleep could not replace it. The limit is checked between iterations; a slow
// done() can overrun it.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  // Wakes the blocking iteration about every 10 ms, so the condition and the deadline are looked
  // at even when nothing else happens.
  const guint wake = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (Clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  // The timer repeats until removed, so both ways out of the loop pass through here.
  g_source_remove(wake);
  return ok;
}

// Stores page messages for wait_for and ignores window events. The list grows until a test clears
// it, which the tests do before a step whose answer looks like an earlier one.
struct MessageSink : WindowEventSink {
  std::vector<std::string> messages;
  void on_page_message(WindowKind, std::string text) override { messages.push_back(std::move(text)); }
  void on_window_event(WindowKind, WindowEventKind) override {}
};

struct Rgb {
  double r, g, b;
};

// Relative luminance as WCAG defines it: each 0 to 255 channel is scaled to 0 to 1, made linear
// and weighted. The weights add up to 1, so black gives 0 and white gives 1.
double luminance(Rgb c) {
  auto channel = [](double v) {
    v /= 255.0;
    // Dark values take the straight part of the sRGB curve: 10 becomes 0.0392, just under the
    // threshold, and then about 0.003; from 11 upward the power applies.
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

// The order of the arguments does not matter. Equal colours give 1 and black on white gives 1.05 /
// 0.05 = 21; the added 0.05 also keeps the divisor above zero.
double contrast(Rgb a, Rgb b) {
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The strongest contrast between any pixel of the rectangle and the
// rectangle's most common colour (its background): the core of the glyphs.
double text_contrast(cairo_surface_t* image, int left, int top, int right, int bottom) {
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  auto pixel = [&](int x, int y) {
    const auto value = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
    return value & 0xFFFFFFu;
  };
  std::map<std::uint32_t, int> counts;
  // The right and bottom edges are excluded. No bounds are checked here, so callers must pass a
  // rectangle that lies inside the image.
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) ++counts[pixel(x, y)];
  }
  // An empty rectangle has no background to compare with; 0 lies below every real contrast, so the
  // callers' minimum fails.
  if (counts.empty()) return 0;
  // The map is ordered by colour, so if two colours are equally common the one with the lower
  // value counts as background.
  const auto background = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                          })->first;
  // Splits 0xRRGGBB into its channels: 0x0070C0 becomes 0, 112 and 192.
  auto rgb = [](std::uint32_t v) {
    return Rgb{static_cast<double>((v >> 16) & 0xFF), static_cast<double>((v >> 8) & 0xFF),
               static_cast<double>(v & 0xFF)};
  };
  // A rectangle of a single colour ends with 1, so an area where nothing was painted cannot reach
  // 4.5.
  double best = 1;
  // Smoothed glyph edges are blends with the background and score lower; taking the maximum picks
  // the solid part of the strokes.
  for (const auto& [color, count] : counts) best = std::max(best, contrast(rgb(color), rgb(background)));
  return best;
}

class SettingsPageLookTest : public ::testing::Test {
 protected:
  // Runs before the first test of the suite. The outcome is kept in a static string because SetUp
  // reads it through the pointer for every test.
  static void SetUpTestSuite() {
    static const std::string failure = open_display();
    display_failure_ = &failure;
  }

  static std::string open_display() {
    // GTK has one default display per process, so one that another suite has opened is used
    // instead of starting a second server.
    if (gdk_display_get_default()) return {};
    if (!testing::Xvfb::installed()) return "Xvfb is not installed";
    std::string why;
    auto server = testing::Xvfb::start(&why);
    if (!server) return "Xvfb did not start: " + why;
    ::setenv("DISPLAY", server->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    // Comes after the environment is set, since the backend and the display are chosen during this
    // call.
    if (!gtk_init_check(nullptr, nullptr)) return "gtk_init_check failed on " + server->display();
    // The server has to outlive this function, as the open display depends on it, so the smart
    // pointer must not destroy it.
    server.release();
    return {};
  }

  void SetUp() override {
    // The skip returns from SetUp at once, so factory_ stays null and the test body does not run.
    if (!display_failure_->empty()) GTEST_SKIP() << *display_failure_;
    factory_ = std::make_unique<GtkWindowFactory>(sink_, data_dir_.path());
  }

  // Looks through all the kept messages after each turn of the loop and stops at the first match.
  // A caller that needs a fresh message must clear the list before asking for it.
  bool wait_for(const std::function<bool(const std::string&)>& match, std::string* found = nullptr) {
    return spin_until([&] {
      for (const auto& message : sink_.messages) {
        if (match(message)) {
          if (found) *found = message;
          return true;
        }
      }
      return false;
    });
  }

  static inline const std::string* display_failure_ = nullptr;
  testing::TempDir data_dir_;
  MessageSink sink_;
  // Must stay the last member: members are destroyed in reverse order, so the factory goes before
  // the sink and directory given to it.
  std::unique_ptr<GtkWindowFactory> factory_;
};

TEST_F(SettingsPageLookTest, ChosenLanguageReadsClearly) {
  for (const auto language : {UiLanguage::EnUs, UiLanguage::ZhCn}) {
    const std::string code(language_code(language));
    // Without this the settings_ready of the first language would satisfy the wait for the second
    // window.
    sink_.messages.clear();
    AppConfig config = AppConfig::defaults();
    config.language = code;
    auto params = settings_window_params(config, {}, true);
    params.title += " " + code;
    auto created = factory_->create(params);
    ASSERT_TRUE(created.ok()) << created.error().full_text();
    auto window = std::move(created).value();
    ASSERT_TRUE(wait_for([](const std::string& m) { return m.find("settings_ready") != std::string::npos; }));

    Json state = Json::object();
    state["htmlLang"] = language_attributes(language).html_lang;
    state["languageMode"] = code;
    Json options = Json::array();
    // All languages are offered, so the page has to select the right entry from the full list.
    for (const auto each : kAllLanguages) {
      options.push_back({{"mode", language_code(each)}, {"label", language_attributes(each).label}});
    }
    state["languageOptions"] = options;
    state["uiText"] = build_ui_text(language);
    window->evaluate_script("window.__QUILLBOX_SET_STATE__(" + to_compact_json(state) + ");");
    // Measuring in the second animation frame gives the page one whole frame to show the state
    // that was just pushed.
    window->evaluate_script(
        "requestAnimationFrame(() => requestAnimationFrame(() => window.ipc.postMessage(JSON.stringify("
        "{select: document.getElementById('language').getBoundingClientRect().toJSON(), "
        "shown: document.getElementById('language').selectedOptions[0].label}))));");
    std::string report;
    ASSERT_TRUE(wait_for([](const std::string& m) { return m.find("\"select\"") != std::string::npos; }, &report));
    const auto box = parse_json(report).value();
    // Confirms that the list shows the expected language before its pixels are judged.
    EXPECT_EQ(box["shown"], std::string(language_attributes(language).label));

    GtkWidget* view = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
      if (title && params.title == title) view = gtk_bin_get_child(GTK_BIN(item->data));
    }
    g_list_free(toplevels);
    // Checked before the casts below, as the search leaves view null if no title matched.
    ASSERT_TRUE(view && WEBKIT_IS_WEB_VIEW(view));
    cairo_surface_t* image = nullptr;
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer out) {
          *static_cast<cairo_surface_t**>(out) =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        },
        &image);
    // The callback fills image from the main loop; a failed snapshot leaves it null and ends as a
    // timeout.
    ASSERT_TRUE(spin_until([&] { return image != nullptr; }));
    if (const char* dir = std::getenv("QUILLBOX_SCREENSHOT_DIR")) {
      cairo_surface_write_to_png(image, (std::filesystem::path(dir) / ("settings-" + code + ".png")).c_str());
    }

    // The text sits at the left; the right end holds the arrow.
    const int left = static_cast<int>(box["select"]["left"].get<double>()) + 4;
    const int top = static_cast<int>(box["select"]["top"].get<double>()) + 4;
    // Half the width stops short of the arrow, which would otherwise count as readable text. A box
    // at 100 that is 200 wide is sampled from 104 up to 204; the 4 pixels keep the border out.
    const int right = left + static_cast<int>(box["select"]["width"].get<double>() * 0.5);
    const int bottom = static_cast<int>(box["select"]["bottom"].get<double>()) - 4;
    // text_contrast does not check its bounds, so a box reaching past the picture has to stop the
    // test here.
    ASSERT_LE(right, cairo_image_surface_get_width(image));
    ASSERT_LE(bottom, cairo_image_surface_get_height(image));
    // 4.5 is the WCAG AA minimum for text of normal size.
    EXPECT_GE(text_contrast(image, left, top, right, bottom), 4.5) << code;
    cairo_surface_destroy(image);
  }
}

// Returns the child of the toplevel with exactly this title, or null if there is none. With equal
// titles the last one listed wins, which is why the tests add a suffix of their own. The widget
// still belongs to its window and must not be used after that is gone.
GtkWidget* find_web_view(const std::string& title) {
  GtkWidget* view = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    const char* each = gtk_window_get_title(GTK_WINDOW(item->data));
    if (each && title == each) view = gtk_bin_get_child(GTK_BIN(item->data));
  }
  g_list_free(toplevels);
  return view;
}

// Turns the asynchronous snapshot into a blocking call by running the main loop until the callback
// has stored the picture. Returns null on failure or timeout; otherwise the caller owns the
// surface and must destroy it.
cairo_surface_t* snapshot(GtkWidget* view) {
  cairo_surface_t* image = nullptr;
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer out) {
        *static_cast<cairo_surface_t**>(out) =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
      },
      &image);
  return spin_until([&] { return image != nullptr; }) ? image : nullptr;
}

// A whole state as the host pushes it, with a few rules and a full pad.
Json full_state(UiLanguage language) {
  AppConfig config = AppConfig::defaults(language);
  config.language = std::string(language_code(language));
  config.shortcut_pad_slots = default_shortcut_pad(language);
  config.shortcut_pad_enabled = true;
  config.use_client_side_rules = true;
  // Keeps the default rule type, while the second rule is a shortcut, so the rules tab has both to
  // draw.
  ReplacementRule address;
  address.trigger = "addr";
  address.replacement = "1 Main Street";
  address.description = "home";
  ReplacementRule save;
  save.trigger = "save";
  save.type = ReplacementType::Shortcut;
  save.replacement = "Ctrl+S";
  save.suppress_punctuation = true;
  config.rules = {address, save};
  Json state = Json::object();
  state["config"] = config.to_json();
  // The defaults equal the current settings, including the rules and the pad.
  state["defaults"] = config.to_json();
  state["htmlLang"] = language_attributes(language).html_lang;
  state["languageMode"] = language_code(language);
  Json options = Json::array();
  for (const auto each : kAllLanguages) {
    options.push_back({{"mode", language_code(each)}, {"label", language_attributes(each).label}});
  }
  state["languageOptions"] = options;
  state["uiText"] = build_ui_text(language);
  state["currentVersion"] = "1.0.0";
  state["updateCheckIntervalDays"] = 7;
  return state;
}

// Every tab, as the toolkit's web view draws it, shows readable text on its
// panel; with QUILLBOX_SCREENSHOT_DIR set the pictures are kept there.
TEST_F(SettingsPageLookTest, EveryTabIsPaintedWithReadableText) {
  // Used only in the picture's name, so that runs at different scales do not overwrite each other;
  // the measuring takes its scale from the image.
  const char* scale = std::getenv("GDK_SCALE");
  for (const auto language : {UiLanguage::EnUs, UiLanguage::ZhCn, UiLanguage::JaJp}) {
    const std::string code(language_code(language));
    sink_.messages.clear();
    // Stays at the defaults for every language; the language reaches the page with the pushed
    // state.
    AppConfig config = AppConfig::defaults();
    auto params = settings_window_params(config, {}, true);
    params.title += " tabs " + code;
    auto created = factory_->create(params);
    ASSERT_TRUE(created.ok()) << created.error().full_text();
    auto window = std::move(created).value();
    ASSERT_TRUE(wait_for([](const std::string& m) { return m.find("settings_ready") != std::string::npos; }));
    window->evaluate_script("window.__QUILLBOX_SET_STATE__(" + to_compact_json(full_state(language)) + ");");
    GtkWidget* view = find_web_view(params.title);
    ASSERT_TRUE(view && WEBKIT_IS_WEB_VIEW(view));

    for (const std::string tab : {"parameters", "pc", "web", "rules", "shortcutPad", "about"}) {
      // Every tab answers with the same "panel" key, so the previous tab's answer must be gone
      // before the click.
      sink_.messages.clear();
      window->evaluate_script("document.querySelector('[data-tab=\"" + tab +
                              "\"]').click(); requestAnimationFrame(() => requestAnimationFrame(() => "
                              "window.ipc.postMessage(JSON.stringify({panel: "
                              "document.getElementById('panel').getBoundingClientRect().toJSON()}))));");
      std::string report;
      ASSERT_TRUE(wait_for([](const std::string& m) { return m.find("\"panel\"") != std::string::npos; }, &report));
      const auto box = parse_json(report).value()["panel"];
      cairo_surface_t* image = snapshot(view);
      ASSERT_NE(image, nullptr);
      if (const char* dir = std::getenv("QUILLBOX_SCREENSHOT_DIR")) {
        const std::string name = "settings-" + code + "-" + tab + (scale ? std::string("-x") + scale : "") + ".png";
        cairo_surface_write_to_png(image, (std::filesystem::path(dir) / name).c_str());
      }
      double sx = 1, sy = 1;
      // The panel's box is in page units, the image in device pixels. At a scale of 2 a left edge
      // of 10 becomes (10 + 2) * 2 = 24; the 2 units of inset leave out the panel's edge.
      cairo_surface_get_device_scale(image, &sx, &sy);
      const int width = cairo_image_surface_get_width(image);
      const int height = cairo_image_surface_get_height(image);
      const int left = static_cast<int>((box["left"].get<double>() + 2) * sx);
      const int top = static_cast<int>((box["top"].get<double>() + 2) * sy);
      // A panel may reach below or beyond the visible view that the snapshot covers, so the far
      // edges are cut to the image.
      const int right = std::min(width, static_cast<int>((box["right"].get<double>() - 2) * sx));
      const int bottom = std::min(height, static_cast<int>((box["bottom"].get<double>() - 2) * sy));
      ASSERT_LT(left, right);
      ASSERT_LT(top, bottom);
      // The strongest contrast on the panel decides, so this shows that some clear text was
      // painted, not that every text on the tab is clear.
      EXPECT_GE(text_contrast(image, left, top, right, bottom), 4.5) << code << " " << tab;
      cairo_surface_destroy(image);
    }
  }
}

// The layout measure of the Chromium page tests (tests/e2e/lib/layout_probe.js)
// as WebKitGTK lays the page out with the toolkit's fonts: no word broken,
// no text or colour cut, labels with their boxes, one row of tabs; every tab
// in every language at the default and the smallest window size.
TEST_F(SettingsPageLookTest, EveryTabReadsWellInEveryLanguage) {
  const std::string probe = testing::read_text(QUILLBOX_LAYOUT_PROBE);
  // Passed unchanged to quillboxLayoutFaults in the page: the selectors say what to skip, what
  // must be shown whole, which label goes with which box and what must not scroll sideways.
  const Json options = {
      {"skip", "td.text"},
      {"whole", "[data-color-field], [data-field=\"Port\"], [data-field=\"ScanInterval\"]"},
      {"pairs",
       Json::array({{{"within", ".color"}, {"label", ".label"}, {"box", "input"}},
                    {{"within", ".row"}, {"label", ".label"}, {"box", "input:not([type=\"checkbox\"]), select"}},
                    {{"within", ".toolbar"}, {"label", "span"}, {"box", "[data-field=\"GlobalSuppressedChars\"]"}}})},
      {"oneRow", "#tabs"},
      {"noSideScroll", "body, #panel, #tabs, .table-wrap, .pad-wrap"}};
  // Collected over all languages, sizes and tabs and judged at the end, so one run lists every
  // fault instead of stopping at the first.
  std::vector<std::string> faults;
  for (const auto language : kAllLanguages) {
    const std::string code(language_code(language));
    for (const auto& [width, height] : {std::pair{800.0F, 800.0F}, std::pair{720.0F, 560.0F}}) {
      sink_.messages.clear();
      AppConfig config = AppConfig::defaults();
      config.settings_window_width = width;
      config.settings_window_height = height;
      auto params = settings_window_params(config, {}, true);
      // Each language gets two windows, so the title needs the width as well to tell them apart.
      params.title += " layout " + code + " " + std::to_string(static_cast<int>(width));
      auto created = factory_->create(params);
      ASSERT_TRUE(created.ok()) << created.error().full_text();
      auto window = std::move(created).value();
      ASSERT_TRUE(wait_for([](const std::string& m) { return m.find("settings_ready") != std::string::npos; }));
      Json state = full_state(language);
      state["config"]["HomeBackgroundMode"] = "CustomImage";
      state["config"]["HomeBackgroundImagePath"] = "/home/user/Pictures/sky.png";
      window->evaluate_script("window.__QUILLBOX_SET_STATE__(" + to_compact_json(state) + ");");
      // Loaded once per window; clicking a tab does not reload the page, so the function stays
      // available for all six tabs.
      window->evaluate_script(probe);
      for (const std::string tab : {"parameters", "pc", "web", "rules", "shortcutPad", "about"}) {
        sink_.messages.clear();
        window->evaluate_script("document.querySelector('[data-tab=\"" + tab +
                                "\"]').click(); requestAnimationFrame(() => requestAnimationFrame(() => "
                                "window.ipc.postMessage(JSON.stringify({layout: [innerWidth, innerHeight, "
                                "window.quillboxLayoutFaults(" +
                                to_compact_json(options) + ")]}))));");
        std::string report;
        ASSERT_TRUE(wait_for([](const std::string& m) { return m.find("\"layout\"") != std::string::npos; }, &report));
        const auto layout = parse_json(report).value()["layout"];
        // Makes sure the page really got the size under test, as faults found at another size
        // would say nothing. Both sizes are whole numbers that a float holds exactly, so comparing
        // for equality works.
        EXPECT_EQ(layout[0].get<double>(), width) << code;
        EXPECT_EQ(layout[1].get<double>(), height) << code;
        const std::string where = code + " " + std::to_string(static_cast<int>(width)) + " " + tab;
        // Each fault is prefixed with the language code, width and tab, for instance the code
        // followed by "720 rules".
        for (const auto& fault : layout[2]) faults.push_back(where + ": " + fault.get<std::string>());
        const char* dir = std::getenv("QUILLBOX_SCREENSHOT_DIR");
        // A picture is taken only when a directory is set, and a failed one is passed over because
        // the layout result does not depend on it.
        if (cairo_surface_t* image = dir ? snapshot(find_web_view(params.title)) : nullptr) {
          const std::string name =
              "settings-layout-" + code + "-" + std::to_string(static_cast<int>(width)) + "-" + tab + ".png";
          cairo_surface_write_to_png(image, (std::filesystem::path(dir) / name).c_str());
          cairo_surface_destroy(image);
        }
      }
    }
  }
  std::string all;
  for (const auto& fault : faults) all += fault + "\n";
  EXPECT_TRUE(faults.empty()) << all;
}

// Keys pressed on the X server into the service port while the host pushes
// the state between them, as it does for every log line and phone: in the
// toolkit's own web view the box keeps its focus and every digit, and Save
// sends them.
TEST_F(SettingsPageLookTest, KeysTypedIntoABoxSurviveStatePushes) {
  AppConfig config = AppConfig::defaults();
  auto params = settings_window_params(config, {}, true);
  params.title += " typing";
  auto created = factory_->create(params);
  ASSERT_TRUE(created.ok()) << created.error().full_text();
  auto window = std::move(created).value();
  ASSERT_TRUE(wait_for([](const std::string& m) { return m.find("settings_ready") != std::string::npos; }));
  window->evaluate_script("window.__QUILLBOX_SET_STATE__(" + to_compact_json(full_state(UiLanguage::EnUs)) + ");");

  // What the page says about `expression`, once it says it.
  auto ask = [&](const std::string& expression) {
    // Removes earlier answers, which carry the same key. It also drops every other message
    // received so far, so nothing still needed may be waiting in the list.
    sink_.messages.clear();
    window->evaluate_script("window.ipc.postMessage(JSON.stringify({answer: " + expression + "}));");
    std::string report;
    // No answer in time gives a null value, which differs from the strings expected below, so the
    // comparison fails.
    if (!wait_for([](const std::string& m) { return m.find("\"answer\"") != std::string::npos; }, &report))
      return Json();
    return parse_json(report).value()["answer"];
  };
  // Asks again until the answer matches, since key presses travel through the X server and arrive
  // some time after they are sent.
  auto until = [&](const std::string& expression, const Json& expected) {
    return spin_until([&] { return ask(expression) == expected; }, 10s);
  };

  GtkWidget* view = find_web_view(params.title);
  ASSERT_NE(view, nullptr);
  // X refuses the input focus to a window that is not viewable, so the mapping has to be awaited
  // first.
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(view); }));
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  // Fake keys go to whichever window holds the X focus. That is separate from the focus inside the
  // page, which the script below sets, and the typing needs both.
  XSetInputFocus(display, GDK_WINDOW_XID(gtk_widget_get_window(gtk_widget_get_toplevel(view))), RevertToParent,
                 CurrentTime);
  XFlush(display);
  window->evaluate_script("document.querySelector('[data-field=\"Port\"]').focus();");
  const std::string focused = "document.activeElement && document.activeElement.dataset.field";
  ASSERT_TRUE(until(focused, "Port"));
  const std::string value = "document.querySelector('[data-field=\"Port\"]').value";
  // Sends a press and a release without waiting for their effect; callers confirm the result with
  // until.
  auto press = [&](KeySym symbol) {
    const KeyCode code = XKeysymToKeycode(display, symbol);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
  };
  // The box holds 9999: four Backspaces empty it.
  for (int i = 0; i < 4; ++i) press(XK_BackSpace);
  // The old digits must be gone before typing starts, or late Backspaces could delete new ones.
  ASSERT_TRUE(until(value, ""));

  Json pushed = full_state(UiLanguage::EnUs);
  std::string typed;
  for (const char digit : std::string("8123")) {
    // The digit key symbols are consecutive, so '8' gives XK_0 + 8.
    press(XK_0 + (digit - '0'));
    typed += digit;
    // The digit has to be in the box before the push, so that a later loss can only come from the
    // push.
    ASSERT_TRUE(until(value, typed)) << typed;
    // A log line, and the geometry the host saves after a move.
    pushed["logText"] = "line " + typed;
    // Takes 10, 20, 30 and 40, so the config differs at every push and not just the log text.
    pushed["config"]["SettingsWindowX"] = static_cast<int>(typed.size()) * 10;
    window->evaluate_script("window.__QUILLBOX_SET_STATE__(" + to_compact_json(pushed) + ");");
    // Asked once and not retried: the question follows the push, so a box that was reset and later
    // restored must not pass.
    EXPECT_EQ(ask(value), typed) << "after a push";
    EXPECT_EQ(ask(focused), Json("Port")) << "after a push";
  }
  sink_.messages.clear();
  window->evaluate_script("document.getElementById('btnSave').click();");
  std::string saved;
  ASSERT_TRUE(wait_for([](const std::string& m) { return m.find("save_settings") != std::string::npos; }, &saved));
  // Compared as a number. The pushed configs still carry the old port, so 8123 can only come from
  // the typed digits.
  EXPECT_EQ(parse_json(saved).value()["payload"]["config"]["Port"], 8123);
}

}  // namespace
}  // namespace quillbox
