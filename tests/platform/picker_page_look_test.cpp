// The color picker as WebKitGTK draws it on a private Xvfb display: a
// frameless window of fixed size above the others whose page fits it in
// every language, shows the color it was given and the host's palette.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "desktop/theme_palette.hpp"
#include "desktop/window_geometry.hpp"
#include "i18n/text_tables.hpp"
#include "linux/gtk_windows.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

// Last: Xlib defines macros (None, Bool) that clash with the test framework.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace quillbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the default main context on this thread until done() is true, and returns false once the
// limit has passed. done() is asked before the first iteration, so a condition that already holds
// returns without dispatching anything. Given a predicate that is never true, it works as a pause
// during which events are still handled.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  // The iteration below blocks until some source is ready. This timer makes one ready about every
  // 10 ms; without it a quiet loop would sleep past the deadline and never ask done() again.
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
  // The callback keeps its source alive, so it has to be removed here, or each call would leave
  // another timer running.
  g_source_remove(wake);
  return ok;
}

// Keeps page messages in order of arrival until a test clears them. They reach it while the main
// loop runs, which is why the tests wait with spin_until instead of reading the list straight
// away.
struct MessageSink : WindowEventSink {
  std::vector<std::string> messages;
  void on_page_message(WindowKind, std::string text) override { messages.push_back(std::move(text)); }
  void on_window_event(WindowKind, WindowEventKind) override {}
};

class PickerPageLookTest : public ::testing::Test {
 protected:
  // The static string makes open_display run once and keeps the pointed-to text alive for SetUp of
  // each test.
  static void SetUpTestSuite() {
    static const std::string failure = open_display();
    display_failure_ = &failure;
  }

  // Returns an empty string on success, otherwise the reason that SetUp gives for skipping. A
  // display that is already open in this process is reused.
  static std::string open_display() {
    if (gdk_display_get_default()) return {};
    if (!testing::Xvfb::installed()) return "Xvfb is not installed";
    std::string why;
    auto server = testing::Xvfb::start(&why);
    if (!server) return "Xvfb did not start: " + why;
    ::setenv("DISPLAY", server->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    // The environment has to be set before this call, because GTK picks its backend and display
    // while it initializes.
    if (!gtk_init_check(nullptr, nullptr)) return "gtk_init_check failed on " + server->display();
    // Gives up ownership so that the server is not torn down on return; GTK stays connected to it
    // for the tests that follow.
    server.release();
    return {};
  }

  void SetUp() override {
    if (!display_failure_->empty()) GTEST_SKIP() << *display_failure_;
    factory_ = std::make_unique<GtkWindowFactory>(sink_, data_dir_.path());
  }

  // Searches from the oldest kept message and copies the first match. Nothing is consumed, so an
  // old message matches again unless the list is cleared first; on a timeout found is left
  // untouched.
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
  // Declared after the sink and the directory it is built from, so it is destroyed before them.
  std::unique_ptr<GtkWindowFactory> factory_;
};

// Gives the colour as 0xRRGGBB from an image with four bytes per pixel, masking off the top byte.
// Rows are stepped by stride because they may be padded: with a stride of 3200, pixel (2, 20)
// starts at byte 64008. The caller must keep x and y inside the image.
std::uint32_t pixel(cairo_surface_t* image, int x, int y) {
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xFFFFFFu;
}

// The longest of the colour fields' names in the language.
std::string longest_color_label(UiLanguage language) {
  std::string longest;
  for (const char* key : {"windowBackground", "stoppedButtonBg", "runningButtonText", "inputBorderFocus",
                          "clearBgStart", "shortcutPadBackgroundColor"}) {
    const std::string label(lookup_text(language, key));
    // size() counts bytes, not drawn width, so this is an estimate of the widest label; on a tie
    // the earlier key stays.
    if (label.size() > longest.size()) longest = label;
  }
  return longest;
}

TEST_F(PickerPageLookTest, FixedFramelessWindowWhosePageFitsInEveryLanguage) {
  const std::string probe = testing::read_text(QUILLBOX_LAYOUT_PROBE);
  for (const auto language : kAllLanguages) {
    const std::string code(language_code(language));
    // Drops the previous language's picker_ready, which would otherwise end the wait below before
    // this window's page is up.
    sink_.messages.clear();
    AppConfig config = AppConfig::defaults();
    config.language = code;
    auto params = color_picker_window_params(config, WindowPosition{20, 20});
    // The language code makes the title distinct, so the search through the toplevels finds this
    // window.
    params.title += " " + code;
    auto created = factory_->create(params);
    ASSERT_TRUE(created.ok()) << created.error().full_text();
    auto window = std::move(created).value();
    ASSERT_TRUE(wait_for([](const std::string& m) { return m.find("picker_ready") != std::string::npos; }));

    GtkWidget* toplevel = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
      if (title && params.title == title) toplevel = GTK_WIDGET(item->data);
    }
    // Only the list belongs to the caller; the windows in it do not.
    g_list_free(toplevels);
    ASSERT_NE(toplevel, nullptr);
    EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(toplevel)));
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(toplevel)));
    // With no button down a move would never end; the window stays put.
    window->begin_move_drag();

    Json state = Json::object();
    state["field"] = "WindowBackground";
    // The longest label is the hardest one for the fixed page to fit.
    state["label"] = longest_color_label(language);
    // Differs from the default colour, so a preview painted with the default would fail the pixel
    // check.
    state["currentColor"] = "#0070C0";
    state["defaultColor"] = "#1A1A2E";
    state["themeColors"] = theme_palette();
    state["customColors"] = Json::array({"#C00000", "#FFC000"});
    state["language"] = code;
    state["htmlLang"] = std::string(language_attributes(language).html_lang);
    state["uiText"] = build_ui_text(language);
    window->evaluate_script("window.__QUILLBOX_SET_PICKER_STATE__(" + to_compact_json(state) + ");");
    // Has to come before the next script, which calls quillboxLayoutFaults.
    window->evaluate_script(probe);
    // The second nested animation frame comes after the first has been laid out and painted, so
    // the boxes are measured with the new state in place.
    window->evaluate_script(
        "requestAnimationFrame(() => requestAnimationFrame(() => window.ipc.postMessage(JSON.stringify({"
        "faults: window.quillboxLayoutFaults({whole: '#hexInput, #numbers input', noSideScroll: 'body, #content'}), "
        "page: [document.documentElement.scrollWidth, document.documentElement.scrollHeight], "
        "view: [window.innerWidth, window.innerHeight], "
        "preview: document.getElementById('preview').getBoundingClientRect().toJSON(), "
        "cell: document.querySelector('#themeGrid .cell:nth-child(62)').getBoundingClientRect().toJSON(), "
        "buttons: document.getElementById('buttons').getBoundingClientRect().toJSON()}))));");
    std::string report;
    ASSERT_TRUE(wait_for([](const std::string& m) { return m.find("\"page\"") != std::string::npos; }, &report));
    const auto layout = parse_json(report).value();
    EXPECT_EQ(layout["view"], Json::array({800, 530})) << code;
    // Content that is too large makes the scroll size exceed the view: a page of 800 by 548 in a
    // view of 800 by 530 fails here.
    EXPECT_EQ(layout["page"], layout["view"]) << code << ": nothing overflows";
    EXPECT_LE(layout["buttons"]["bottom"].get<double>(), 530) << code;
    EXPECT_EQ(layout["faults"], Json::array()) << code << ": no word broken, no text cut";

    cairo_surface_t* image = nullptr;
    // The snapshot is asynchronous and its callback runs from the main loop. A failed one stores
    // null, so the wait below runs to its limit and the assertion fails.
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(toplevel))), WEBKIT_SNAPSHOT_REGION_VISIBLE,
        WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer out) {
          *static_cast<cairo_surface_t**>(out) =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        },
        &image);
    ASSERT_TRUE(spin_until([&] { return image != nullptr; }));
    if (const char* dir = std::getenv("QUILLBOX_SCREENSHOT_DIR")) {
      cairo_surface_write_to_png(image, (std::filesystem::path(dir) / ("picker-" + code + ".png")).c_str());
    }
    // The centre of a reported box, cut to whole pixels: left 10 and width 41 give 30. Page
    // coordinates serve directly as image coordinates, which holds at a scale of one.
    auto middle = [&](const char* name) {
      return std::pair{static_cast<int>(layout[name]["left"].get<double>() + layout[name]["width"].get<double>() / 2),
                       static_cast<int>(layout[name]["top"].get<double>() + layout[name]["height"].get<double>() / 2)};
    };
    const auto [preview_x, preview_y] = middle("preview");
    EXPECT_EQ(pixel(image, preview_x, preview_y), 0x0070C0u) << code << ": the color it was given";
    const auto [cell_x, cell_y] = middle("cell");
    EXPECT_EQ(pixel(image, cell_x, cell_y), 0xC00000u) << code << ": row 6, column 1 of the palette";
    EXPECT_EQ(pixel(image, 2, 20), 0x00B050u) << code << ": the title bar's gradient starts green";
    cairo_surface_destroy(image);
  }
}

// The page asks for a move while the user holds the button on its title bar;
// the window follows the pointer until the button is released, and a move
// asked for with no button down does nothing.
TEST_F(PickerPageLookTest, MoveDragFollowsTheHeldButtonOnly) {
  auto created = factory_->create(color_picker_window_params(AppConfig::defaults(), WindowPosition{20, 20}));
  ASSERT_TRUE(created.ok()) << created.error().full_text();
  auto window = std::move(created).value();
  ASSERT_TRUE(wait_for([](const std::string& m) { return m.find("picker_ready") != std::string::npos; }));
  // The X server places the window asynchronously, so the start position is awaited before
  // anything is measured against it.
  ASSERT_TRUE(spin_until([&] {
    return window->outer_position() == WindowPosition{20, 20};
  })) << window->outer_position().x
      << "," << window->outer_position().y;
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  // XFlush sends the queued motion at once, and the 150 ms pause lets the window react to it
  // before the next step.
  auto pointer_to = [&](int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
    spin_until([] { return false; }, 150ms);
  };

  pointer_to(200, 30);
  window->begin_move_drag();
  pointer_to(400, 230);
  EXPECT_EQ(window->outer_position(), (WindowPosition{20, 20})) << "no button was down";

  pointer_to(200, 30);
  // The press is sent and given time to arrive before the move is asked for, since the move
  // depends on a held button.
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XFlush(display);
  spin_until([] { return false; }, 150ms);
  window->begin_move_drag();
  pointer_to(300, 130);
  pointer_to(400, 230);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  // The pointer went from (200, 30) to (400, 230), so the window moves by 200 both ways, from (20,
  // 20) to (220, 220).
  EXPECT_TRUE(spin_until(
      [&] {
        return window->outer_position() == WindowPosition{220, 220};
      },
      3s))
      << window->outer_position().x << "," << window->outer_position().y;
  pointer_to(600, 400);
  EXPECT_EQ(window->outer_position(), (WindowPosition{220, 220})) << "released: the move is over";
}

}  // namespace
}  // namespace quillbox
