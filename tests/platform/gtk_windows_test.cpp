// GTK windows with WebKitGTK views on a private Xvfb display: the page
// bridge in both directions, window events, visibility, geometry, monitors
// and the two native dialogs.
#include "linux/gtk_windows.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace quillbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct RecordingSink : WindowEventSink {
  std::vector<std::pair<WindowKind, std::string>> messages;
  std::vector<std::pair<WindowKind, WindowEventKind>> events;
  std::function<void(WindowKind, const std::string&)> after_message;
  std::function<void(WindowKind, WindowEventKind)> after_event;

  void on_page_message(WindowKind kind, std::string text) override {
    messages.emplace_back(kind, text);
    if (after_message) after_message(kind, text);
  }
  void on_window_event(WindowKind kind, WindowEventKind event) override {
    events.emplace_back(kind, event);
    if (after_event) after_event(kind, event);
  }

  std::vector<std::string> texts(WindowKind kind) const {
    std::vector<std::string> out;
    for (const auto& [k, text] : messages) {
      if (k == kind) out.push_back(text);
    }
    return out;
  }
  int count(WindowKind kind, WindowEventKind event) const {
    int n = 0;
    for (const auto& e : events) n += e == std::make_pair(kind, event) ? 1 : 0;
    return n;
  }
};

// Runs the default main context until `done` holds or `limit` passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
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
  g_source_remove(wake);
  return ok;
}

void spin_for(std::chrono::milliseconds duration) {
  const auto until = Clock::now() + duration;
  spin_until([&] { return Clock::now() >= until; }, duration + 1s);
}

GtkWindow* find_toplevel(const std::function<bool(GtkWindow*)>& match) {
  GList* list = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = list; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (match(window)) {
      found = window;
      break;
    }
  }
  g_list_free(list);
  return found;
}

GtkWindow* window_titled(const std::string& title) {
  return find_toplevel([&](GtkWindow* w) {
    const char* t = gtk_window_get_title(w);
    return t && title == t;
  });
}

// A page that reports through the bridge.
std::string page(const std::string& script) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>" + script +
         "</script></body></html>";
}

class GtkWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const std::string failure = open_display();
    display_failure_ = &failure;
  }

  // Starts one Xvfb for the whole process and opens GTK on it; returns why
  // that failed, or the empty text.
  static std::string open_display() {
    if (gdk_display_get_default()) return {};
    if (!testing::Xvfb::installed()) return "Xvfb is not installed";
    std::string why;
    auto server = testing::Xvfb::start(&why);
    if (!server) return "Xvfb did not start: " + why;
    ::setenv("DISPLAY", server->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    // No accessibility bus and no session bus in the test environment.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    // The file chooser stores its settings; keep them in memory.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!gtk_init_check(nullptr, nullptr)) return "gtk_init_check failed on " + server->display();
    // The server lives as long as the process (the X connection needs it
    // until exit); it dies with the process.
    server.release();
    return {};
  }

  void SetUp() override {
    if (!display_failure_->empty()) GTEST_SKIP() << *display_failure_;
    factory_ = std::make_unique<GtkWindowFactory>(sink_, data_dir_.path());
  }

  void TearDown() override {
    windows_.clear();
    factory_.reset();
    if (display_failure_->empty()) spin_for(50ms);
  }

  WindowParams params(WindowKind kind, const std::string& title, const std::string& html_text) {
    htmls_.push_back(std::make_unique<std::string>(html_text));
    WindowParams s;
    s.kind = kind;
    s.title = title;
    s.width = 640;
    s.height = 480;
    s.min_width = 200;
    s.min_height = 150;
    s.html = *htmls_.back();
    s.window_error = "failed to create test window";
    s.webview_error = "failed to create test WebView";
    return s;
  }

  WebWindow& make(const WindowParams& s) {
    auto created = factory_->create(s);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().full_text());
    if (!created.ok()) throw std::runtime_error("window creation failed");
    windows_.push_back(std::move(created).value());
    return *windows_.back();
  }

  bool wait_for_message(WindowKind kind, const std::string& text, std::chrono::milliseconds limit = 20s) {
    return spin_until(
        [&] {
          for (const auto& m : sink_.messages) {
            if (m.first == kind && m.second == text) return true;
          }
          return false;
        },
        limit);
  }

  static inline const std::string* display_failure_ = nullptr;
  testing::TempDir data_dir_;
  RecordingSink sink_;
  std::unique_ptr<GtkWindowFactory> factory_;
  std::vector<std::unique_ptr<std::string>> htmls_;
  std::vector<std::unique_ptr<WebWindow>> windows_;
};

TEST_F(GtkWindowsTest, PageMessagesArriveInOrderTaggedWithTheirWindow) {
  make(params(WindowKind::Settings, "settings page",
              page("window.ipc.postMessage('{\"cmd\":\"first\"}');"
                   "window.ipc.postMessage(2);"
                   "window.ipc.postMessage('dritte \\u00fc \\ud83d\\ude00');"
                   "window.ipc.postMessage('');"
                   "window.ipc.postMessage('end');")));
  make(params(WindowKind::Updater, "updater page", page("window.ipc.postMessage('end');")));

  ASSERT_TRUE(wait_for_message(WindowKind::Settings, "end"));
  ASSERT_TRUE(wait_for_message(WindowKind::Updater, "end"));
  EXPECT_EQ(sink_.texts(WindowKind::Settings),
            (std::vector<std::string>{"{\"cmd\":\"first\"}", "2", "dritte ü 😀", "", "end"}));
  EXPECT_EQ(sink_.texts(WindowKind::Updater), std::vector<std::string>{"end"});
  EXPECT_TRUE(sink_.texts(WindowKind::Main).empty());
}

TEST_F(GtkWindowsTest, ScriptsEvaluatedByTheHostReachThePage) {
  WebWindow& window = make(params(WindowKind::Main, "echo page",
                                  page("window.__ECHO__ = function (value) {"
                                       "  window.ipc.postMessage('echo:' + JSON.stringify(value));"
                                       "};"
                                       "window.ipc.postMessage('ready');")));
  ASSERT_TRUE(wait_for_message(WindowKind::Main, "ready"));

  // A failing script is ignored and does not disturb later ones.
  window.evaluate_script("window.__MISSING__({});");
  window.evaluate_script("window.__ECHO__({\"a\":[1,\"ü\",null],\"b\":\"x\\\"y\"});");
  window.evaluate_script("window.__ECHO__(2);");
  ASSERT_TRUE(wait_for_message(WindowKind::Main, "echo:2"));
  EXPECT_EQ(sink_.texts(WindowKind::Main),
            (std::vector<std::string>{"ready", "echo:{\"a\":[1,\"ü\",null],\"b\":\"x\\\"y\"}", "echo:2"}));
}

TEST_F(GtkWindowsTest, HiddenWindowLoadsItsPageAndChangesVisibilityOnRequest) {
  WindowParams s = params(WindowKind::Settings, "hidden window", page("window.ipc.postMessage('loaded');"));
  s.visible = false;
  WebWindow& window = make(s);
  EXPECT_FALSE(window.is_visible());
  ASSERT_TRUE(wait_for_message(WindowKind::Settings, "loaded"));
  EXPECT_FALSE(window.is_visible());

  window.show();
  EXPECT_TRUE(window.is_visible());
  spin_for(100ms);
  window.hide();
  EXPECT_FALSE(window.is_visible());
  spin_for(100ms);
  window.present();
  EXPECT_TRUE(window.is_visible());
  EXPECT_FALSE(window.is_minimized());
  EXPECT_TRUE(window.is_normal());
  window.set_title("renamed window");
  GtkWindow* native = window_titled("renamed window");
  ASSERT_NE(native, nullptr);
  // The program icon decoded from the embedded ICO.
  EXPECT_NE(gtk_window_get_icon(native), nullptr);
}

TEST_F(GtkWindowsTest, SizeLimitsApplyToTheMappedWindow) {
  struct Case {
    const char* name;
    double width, height, min_width, min_height;
    std::optional<double> max_width, max_height;
    bool resizable, decorated;
    double expected_width, expected_height;
  };
  const Case cases[] = {
      {"as asked", 900, 700, 760, 560, {}, {}, true, true, 900, 700},
      {"raised to the minimum", 300, 200, 760, 560, {}, {}, true, true, 760, 560},
      {"fixed frameless", 800, 530, 800, 530, 800.0, 530.0, false, false, 800, 530},
      {"cut to the maximum", 1000, 700, 400, 300, 800.0, 530.0, true, true, 800, 530},
      {"only a maximum width", 1000, 700, 400, 300, 850.0, {}, true, true, 850, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowParams s = params(WindowKind::Main, c.name, page(""));
    s.width = c.width;
    s.height = c.height;
    s.min_width = c.min_width;
    s.min_height = c.min_height;
    s.max_width = c.max_width;
    s.max_height = c.max_height;
    s.resizable = c.resizable;
    s.decorated = c.decorated;
    WebWindow& window = make(s);
    GtkWindow* native = window_titled(c.name);
    ASSERT_NE(native, nullptr);
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(native)); }));
    spin_until(
        [&] {
          const ClientSize size = window.client_size();
          return size.width == c.expected_width && size.height == c.expected_height;
        },
        2s);
    const ClientSize size = window.client_size();
    EXPECT_EQ(size.width, c.expected_width);
    EXPECT_EQ(size.height, c.expected_height);
    // What the X server holds, not only what GTK remembers.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(native));
    EXPECT_EQ(gdk_window_get_width(gdk_window), c.expected_width);
    EXPECT_EQ(gdk_window_get_height(gdk_window), c.expected_height);
    EXPECT_EQ(gtk_window_get_resizable(native), c.resizable);
    EXPECT_EQ(gtk_window_get_decorated(native), c.decorated);
    windows_.clear();
  }
}

TEST_F(GtkWindowsTest, PositionFromTheSpecIsUsedAndMovesAreReported) {
  WindowParams s = params(WindowKind::Updater, "placed window", page(""));
  s.position = WindowPosition{210, 130};
  s.always_on_top = true;
  WebWindow& window = make(s);
  GtkWindow* native = window_titled("placed window");
  ASSERT_NE(native, nullptr);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(native)); }));
  spin_for(200ms);
  EXPECT_EQ(window.outer_position(), (WindowPosition{210, 130}));
  EXPECT_EQ(sink_.count(WindowKind::Updater, WindowEventKind::Moved), 0);

  gtk_window_move(native, 330, 240);
  ASSERT_TRUE(spin_until([&] { return sink_.count(WindowKind::Updater, WindowEventKind::Moved) > 0; }));
  EXPECT_EQ(window.outer_position(), (WindowPosition{330, 240}));
  EXPECT_EQ(sink_.count(WindowKind::Updater, WindowEventKind::Resized), 0);

  gtk_window_resize(native, 700, 500);
  ASSERT_TRUE(spin_until([&] { return sink_.count(WindowKind::Updater, WindowEventKind::Resized) > 0; }));
  EXPECT_EQ(window.client_size().width, 700);
  EXPECT_EQ(window.client_size().height, 500);
  EXPECT_EQ(sink_.count(WindowKind::Updater, WindowEventKind::Moved), 1);
}

TEST_F(GtkWindowsTest, CloseRequestLeavesTheWindowToTheProgram) {
  make(params(WindowKind::Main, "closable window", page("")));
  GtkWindow* native = window_titled("closable window");
  ASSERT_NE(native, nullptr);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(native)); }));

  gtk_window_close(native);
  ASSERT_TRUE(spin_until([&] { return sink_.count(WindowKind::Main, WindowEventKind::CloseRequested) == 1; }));
  spin_for(100ms);
  EXPECT_EQ(window_titled("closable window"), native);
  EXPECT_TRUE(windows_.back()->is_visible());
  EXPECT_EQ(sink_.count(WindowKind::Main, WindowEventKind::Destroyed), 0);

  // The program may delete the window while handling the request.
  sink_.after_event = [&](WindowKind, WindowEventKind event) {
    if (event == WindowEventKind::CloseRequested) windows_.clear();
  };
  gtk_window_close(native);
  ASSERT_TRUE(spin_until([&] { return windows_.empty(); }));
  spin_for(100ms);
  EXPECT_EQ(window_titled("closable window"), nullptr);
  EXPECT_EQ(sink_.count(WindowKind::Main, WindowEventKind::Destroyed), 0);
}

TEST_F(GtkWindowsTest, OnlyDestructionFromOutsideIsReported) {
  WebWindow& outside = make(params(WindowKind::ColorPicker, "destroyed outside", page("")));
  make(params(WindowKind::Settings, "deleted by owner", page("")));
  spin_for(100ms);

  windows_.pop_back();
  spin_for(100ms);
  EXPECT_EQ(window_titled("deleted by owner"), nullptr);
  EXPECT_EQ(sink_.count(WindowKind::Settings, WindowEventKind::Destroyed), 0);

  GtkWindow* native = window_titled("destroyed outside");
  ASSERT_NE(native, nullptr);
  gtk_widget_destroy(GTK_WIDGET(native));
  EXPECT_EQ(sink_.count(WindowKind::ColorPicker, WindowEventKind::Destroyed), 1);
  // The object outlives its window harmlessly.
  EXPECT_FALSE(outside.is_visible());
  outside.evaluate_script("1;");
  outside.show();
  outside.present();
  outside.hide();
  outside.set_title("gone");
  EXPECT_EQ(window_titled("gone"), nullptr);
  windows_.clear();
  EXPECT_EQ(sink_.count(WindowKind::ColorPicker, WindowEventKind::Destroyed), 1);
}

TEST_F(GtkWindowsTest, WindowDeletedWhileItsMessagesWaitGetsNoMore) {
  sink_.after_message = [&](WindowKind, const std::string& text) {
    if (text == "a") windows_.clear();
  };
  make(params(WindowKind::Main, "short-lived page",
              page("window.ipc.postMessage('a');window.ipc.postMessage('b');window.ipc.postMessage('c');")));
  ASSERT_TRUE(wait_for_message(WindowKind::Main, "a"));
  spin_for(300ms);
  EXPECT_EQ(sink_.texts(WindowKind::Main), std::vector<std::string>{"a"});
}

TEST_F(GtkWindowsTest, MonitorsAndRuntimeVersion) {
  const auto monitors = factory_->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].x, 0);
  EXPECT_EQ(monitors[0].y, 0);
  EXPECT_EQ(monitors[0].width, 1280);
  EXPECT_EQ(monitors[0].height, 800);
  EXPECT_TRUE(std::regex_match(factory_->runtime_version(), std::regex(R"(WebKitGTK [0-9]+\.[0-9]+\.[0-9]+)")))
      << factory_->runtime_version();
}

TEST_F(GtkWindowsTest, WebDataAndCacheLieUnderTheDataDirectory) {
  make(params(WindowKind::Main, "storage page", page("window.ipc.postMessage('up');")));
  ASSERT_TRUE(wait_for_message(WindowKind::Main, "up"));
  const auto filled = [](const std::filesystem::path& dir) {
    return std::filesystem::is_directory(dir) && !std::filesystem::is_empty(dir);
  };
  EXPECT_TRUE(spin_until([&] { return filled(data_dir_ / "data") && filled(data_dir_ / "cache"); }, 5s));
}

// Drives a modal dialog from a timer inside its own loop: `act` is called
// with each toplevel until it returns true. After the time limit every
// dialog is answered with a cancel so that the test never hangs.
class DialogDriver {
 public:
  explicit DialogDriver(std::function<bool(GtkWindow*)> act) : act_(std::move(act)) {
    deadline_ = Clock::now() + 20s;
    source_ = g_timeout_add(50, &DialogDriver::tick, this);
  }
  ~DialogDriver() {
    if (source_) g_source_remove(source_);
  }
  bool acted() const { return acted_; }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<DialogDriver*>(data);
    const bool late = Clock::now() > self->deadline_;
    GtkWindow* done = find_toplevel([&](GtkWindow* w) {
      if (!GTK_IS_DIALOG(w) || !gtk_widget_get_mapped(GTK_WIDGET(w))) return false;
      if (late) {
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
        return true;
      }
      return self->act_(w);
    });
    if (done && !late) self->acted_ = true;
    if (done) {
      self->source_ = 0;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  std::function<bool(GtkWindow*)> act_;
  Clock::time_point deadline_;
  guint source_ = 0;
  bool acted_ = false;
};

bool filter_accepts(GtkFileFilter* filter, const std::string& name) {
  GtkFileFilterInfo info{};
  info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
  const std::string full = "/tmp/" + name;
  info.filename = full.c_str();
  info.display_name = name.c_str();
  return gtk_file_filter_filter(filter, &info);
}

TEST_F(GtkWindowsTest, FileDialogOffersOneFilterAndReturnsTheChoice) {
  const auto picture = data_dir_ / "Picture.JPeg";
  testing::write_text(picture, "not really a picture");
  std::vector<std::string> filter_names;
  std::vector<std::pair<std::string, bool>> verdicts;
  std::string title;
  DialogDriver driver([&](GtkWindow* w) {
    if (!GTK_IS_FILE_CHOOSER(w)) return false;
    auto* chooser = GTK_FILE_CHOOSER(w);
    if (filter_names.empty()) {
      title = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
      GSList* filters = gtk_file_chooser_list_filters(chooser);
      for (GSList* f = filters; f; f = f->next) {
        auto* filter = GTK_FILE_FILTER(f->data);
        filter_names.emplace_back(gtk_file_filter_get_name(filter) ? gtk_file_filter_get_name(filter) : "");
        for (const char* name : {"a.png", "b.PNG", "c.Jpg", "d.jpeg", "e.BMP", "f.gif", "g.png.txt", "png"}) {
          verdicts.emplace_back(name, filter_accepts(filter, name));
        }
      }
      g_slist_free(filters);
      gtk_file_chooser_set_filename(chooser, picture.c_str());
    }
    gchar* current = gtk_file_chooser_get_filename(chooser);
    const bool ready = current && picture == current;
    g_free(current);
    if (ready) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    return ready;
  });
  const auto chosen = pick_file_native("Choose a background image", "Image files", {"png", "jpg", "jpeg", "bmp"});
  EXPECT_TRUE(driver.acted());
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, picture);
  EXPECT_EQ(filter_names, std::vector<std::string>{"Image files"});
  EXPECT_EQ(title, "Choose a background image") << "not the program's name";
  const std::vector<std::pair<std::string, bool>> expected = {{"a.png", true},      {"b.PNG", true}, {"c.Jpg", true},
                                                              {"d.jpeg", true},     {"e.BMP", true}, {"f.gif", false},
                                                              {"g.png.txt", false}, {"png", false}};
  EXPECT_EQ(verdicts, expected);
}

TEST_F(GtkWindowsTest, CancelledFileDialogChoosesNothing) {
  DialogDriver driver([](GtkWindow* w) {
    if (!GTK_IS_FILE_CHOOSER(w)) return false;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
    return true;
  });
  EXPECT_EQ(pick_file_native("Choose a background image", "Image files", {"png"}), std::nullopt);
  EXPECT_TRUE(driver.acted());
}

TEST_F(GtkWindowsTest, ErrorDialogShowsTitleAndBodyUntilClosed) {
  std::string title;
  std::string text;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  bool modal = false;
  bool has_parent = true;
  DialogDriver driver([&](GtkWindow* w) {
    if (!GTK_IS_MESSAGE_DIALOG(w)) return false;
    title = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
    gchar* body = nullptr;
    g_object_get(w, "text", &body, "message-type", &type, nullptr);
    text = body ? body : "";
    g_free(body);
    modal = gtk_window_get_modal(w);
    has_parent = gtk_window_get_transient_for(w) != nullptr;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return true;
  });
  EXPECT_TRUE(init_gtk_for_dialog());
  show_error_dialog("Quillbox startup failed",
                    "The program failed to start: failed to create main WebView\n\n<b>advice</b> & more");
  EXPECT_TRUE(driver.acted());
  EXPECT_EQ(title, "Quillbox startup failed");
  EXPECT_EQ(text, "The program failed to start: failed to create main WebView\n\n<b>advice</b> & more");
  EXPECT_EQ(type, GTK_MESSAGE_ERROR);
  EXPECT_TRUE(modal);
  EXPECT_FALSE(has_parent);
}

}  // namespace
}  // namespace quillbox
