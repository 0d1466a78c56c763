// GTK windows with WebKitGTK views on a private Xvfb display: the page
// bridge in both directions, window events, visibility, geometry at both
// scales, monitors, pages that lose their web process, the sandbox, and
// the two native dialogs.
#include "linux/gtk_windows.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/config_file.hpp"
#include "desktop/app_loop.hpp"
#include "desktop/app_state.hpp"
#include "desktop/main_window.hpp"
#include "desktop/settings_commands.hpp"
#include "desktop/window_geometry.hpp"
#include "desktop/windows.hpp"
#include "i18n/text_tables.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace quillbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives real GTK windows and WebKit pages on an X display and checks what the program hears and
// what the screen holds. GtkWindowsTest opens the display once per process and gives each test a
// new factory that reports to a RecordingSink, which notes messages and events in order and can
// run a hook after each. Pages and the X server answer through the main loop, so tests wait with
// spin_until or spin_for. For saved geometry, desktop() builds an AppState on the same factory and
// feeds it the window events. Dialogs run a loop of their own, so DialogDriver answers them from a
// timer.
struct RecordingSink : WindowEventSink {
  std::vector<std::pair<WindowKind, std::string>> messages;
  std::vector<std::pair<WindowKind, WindowEventKind>> events;
  // Both hooks run after the entry has been recorded, so a hook that deletes windows still leaves
  // its trigger in the list.
  std::function<void(WindowKind, const std::string&)> after_message;
  std::function<void(WindowKind, WindowEventKind)> after_event;

  void on_page_message(WindowKind kind, std::string text) override {
    // Copies the text, because the hook on the next line still needs it.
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
  // A blocking iteration returns only when some source is ready. This timer wakes it every 10 ms,
  // so that the condition and the deadline are looked at even when nothing else happens.
  const guint wake = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  // The condition is asked before the first iteration: if it already holds, the function returns
  // without handling any event.
  while (!done()) {
    if (Clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  // Both ways out of the loop come through here; a return inside it would leave the timer running
  // for the rest of the process.
  g_source_remove(wake);
  return ok;
}

void spin_for(std::chrono::milliseconds duration) {
  const auto until = Clock::now() + duration;
  // The limit lies one second past the duration, so the condition ends the wait and not the limit.
  spin_until([&] { return Clock::now() >= until; }, duration + 1s);
}

GtkWindow* find_toplevel(const std::function<bool(GtkWindow*)>& match) {
  // The list belongs to the caller but the windows in it do not: g_list_free below drops the list
  // alone, and the result is a borrowed pointer.
  GList* list = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = list; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    // The search stops at the first match. DialogDriver relies on this, since its match function
    // may answer the dialog it is given.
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
    // A window without a title gives a null pointer, which must not reach the comparison. When
    // titles repeat the first match wins, so tests give their windows different ones.
    return t && title == t;
  });
}

// A page that reports through the bridge.
std::string page(const std::string& script) {
  // The script goes in unescaped, so it must not contain a closing script tag.
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>" + script +
         "</script></body></html>";
}

// Lets the X server and GTK finish what the windows asked for: every
// request answered and the events it caused handled.
void settle() {
  // Handling events can make GTK send new requests, whose events come later still; three rounds
  // let such chains run out.
  for (int round = 0; round < 3; ++round) {
    gdk_display_sync(gdk_display_get_default());
    // Does not block, and the cap of 1000 ends the round even if some source is ready all the
    // time.
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  }
}

// The size of the window as the X server holds it, in device pixels.
std::pair<int, int> device_size(GtkWindow* native) {
  // Null until the widget is realized, so callers wait for the window to be mapped first.
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(native));
  ::Window root = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  // Asks the server directly, past GDK's scaling: at scale 2 a window of 900 units answers 1800
  // here. The position and the other values are required by the call and dropped.
  XGetGeometry(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &root, &x, &y, &width, &height, &border, &depth);
  return {static_cast<int>(width), static_cast<int>(height)};
}

// GDK's scale for every window of the display, as GDK_SCALE sets it at
// start, until the guard goes.
class WindowScale {
 public:
  explicit WindowScale(int scale) { gdk_x11_display_set_window_scale(gdk_display_get_default(), scale); }
  // Goes back to 1 and not to the scale found at the start, so an inner guard would undo an outer
  // one.
  ~WindowScale() { gdk_x11_display_set_window_scale(gdk_display_get_default(), 1); }
  WindowScale(const WindowScale&) = delete;
  WindowScale& operator=(const WindowScale&) = delete;
};

struct ProcessEntry {
  pid_t parent = 0;
  std::string name;
};

// Takes one snapshot of /proc, keyed by process id. A process that ends during the walk leaves an
// empty stat line and is skipped, so parents named in the table may be missing from it.
std::map<pid_t, ProcessEntry> process_table() {
  std::map<pid_t, ProcessEntry> table;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    // Only names made of digits are processes; this also means that std::stoi below gets a number.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('(');
    // The name may hold spaces and brackets itself, so its end is the last closing bracket of the
    // line and not the first.
    const auto close = stat.rfind(')');
    // The parent starts four characters after the bracket: in "812 (bwrap) S 640" these are the
    // bracket, a space, the state letter and a space. A line that ends before that is skipped.
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    // "pid (name) state parent ..."
    const auto rest = stat.substr(close + 4);
    // std::stol stops at the first character after the number, so the rest of the line does no
    // harm.
    table[std::stoi(name)] = {static_cast<pid_t>(std::stol(rest)), stat.substr(open + 1, close - open - 1)};
  }
  return table;
}

struct WebProcess {
  pid_t pid = 0;
  bool in_bubblewrap = false;  // a bwrap process stands between it and this process
};

// The WebKit web processes this process started, however deep (the sandbox
// starts them through bwrap).
std::vector<WebProcess> web_processes() {
  const auto table = process_table();
  std::vector<WebProcess> found;
  for (const auto& [pid, entry] : table) {
    if (entry.name != "WebKitWebProces") continue;  // the kernel keeps 15 characters
    bool in_bubblewrap = false;
    // Climbs from parent to parent until it meets this process, and notes each bwrap on the way.
    // With test 640, bwrap 812 and web process 815, the climb from 815 sees 812, sets the flag,
    // then reaches 640 and records it. Reaching process 1 or 0 means that the web process belongs
    // to someone else.
    for (pid_t up = entry.parent; up > 1;) {
      if (up == ::getpid()) {
        found.push_back({pid, in_bubblewrap});
        break;
      }
      const auto parent = table.find(up);
      // An ancestor that is not in the snapshot breaks the chain, and the web process is left out.
      if (parent == table.end()) break;
      in_bubblewrap = in_bubblewrap || parent->second.name == "bwrap";
      up = parent->second.parent;
    }
  }
  return found;
}

// Holds what one test needs: the sink, the factory that reports to it, a data folder, and the
// windows. Windows made through make() are owned by windows_, those adopted into an AppState by
// desktop_. The display is shared by all tests of the process.
class GtkWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A local static is initialized once, so a repeated run of the suite does not open a second
    // display; its address stays good for display_failure_.
    static const std::string failure = open_display();
    display_failure_ = &failure;
  }

  // Starts one Xvfb for the whole process and opens GTK on it; returns why
  // that failed, or the empty text.
  static std::string open_display() {
    // GTK already has a display, so there is nothing to start.
    if (gdk_display_get_default()) return {};
    std::unique_ptr<testing::Xvfb> server;
    // A run of this test started by another uses that one's screen.
    if (const char* given = std::getenv("QUILLBOX_TEST_DISPLAY"); given && *given) {
      ::setenv("DISPLAY", given, 1);
    } else {
      // A missing or failing server is returned as text and not reported as a failure, because
      // SetUp turns the text into a skip.
      if (!testing::Xvfb::installed()) return "Xvfb is not installed";
      std::string why;
      server = testing::Xvfb::start(&why);
      if (!server) return "Xvfb did not start: " + why;
      ::setenv("DISPLAY", server->display().c_str(), 1);
    }
    ::setenv("GDK_BACKEND", "x11", 1);
    // No accessibility bus and no session bus in the test environment.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    // The file chooser stores its settings; keep them in memory.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // The variables set above must be in place by now, since GTK reads them while it starts.
    // Unlike gtk_init, this call returns false on failure instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr)) return std::string("gtk_init_check failed on ") + std::getenv("DISPLAY");
    // The server lives as long as the process (the X connection needs it
    // until exit); it dies with the process.
    server.release();
    return {};
  }

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a test can count on factory_ being
    // there.
    if (!display_failure_->empty()) GTEST_SKIP() << *display_failure_;
    factory_ = std::make_unique<GtkWindowFactory>(sink_, data_dir_.path());
  }

  // The order matters. The hook goes first, so that events from closing windows reach no state
  // that is being torn down; then the owners of windows go, and the factory that made them last.
  void TearDown() override {
    sink_.after_event = nullptr;
    desktop_.reset();
    windows_.clear();
    factory_.reset();
    // Gives GTK time to finish the closing before the next test. It runs after a skipped SetUp
    // too, hence the test for a display.
    if (display_failure_->empty()) spin_for(50ms);
  }

  WindowParams params(WindowKind kind, const std::string& title, const std::string& html_text) {
    // The copy lives until the fixture goes, and behind its own pointer it keeps its address when
    // the vector grows, so s.html can refer to it without owning it.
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

  // Makes a window that windows_ owns; the reference is good until that vector is cleared or loses
  // the entry.
  WebWindow& make(const WindowParams& s) {
    auto created = factory_->create(s);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().full_text());
    // ASSERT macros need a function that returns nothing, so an exception ends the test here after
    // the EXPECT has told the reason.
    if (!created.ok()) throw std::runtime_error("window creation failed");
    windows_.push_back(std::move(created).value());
    return *windows_.back();
  }

  bool wait_for_message(WindowKind kind, const std::string& text, std::chrono::milliseconds limit = 20s) {
    return spin_until(
        [&] {
          // Searches everything received so far, so a message that came before the call counts. A
          // test that waits twice for the same text in one window would be satisfied by the first.
          for (const auto& m : sink_.messages) {
            if (m.first == kind && m.second == text) return true;
          }
          return false;
        },
        limit);
  }

  // An application state around real windows of this factory, as the
  // program builds it: the settings file `config` in the test's folder, a
  // clock the test moves, and window events handed to the desktop code.
  AppState& desktop(const AppConfig& config) {
    desktop_ = std::make_unique<AppState>();
    AppState& state = *desktop_;
    state.settings_path = data_dir_ / "config.json";
    // The configuration takes the way through the file, so that the state starts with what
    // load_config makes of it and the file exists for later comparisons.
    EXPECT_TRUE(save_config(state.settings_path, config).ok());
    state.config = load_config(state.settings_path);
    state.log.replace(log_initial_text(UiLanguage::EnUs));
    auto [event_sender, event_receiver] = AppEventChannel::create();
    state.events = std::move(event_receiver);
    state.service.options.events = event_sender;
    auto [tray_sender, tray_receiver] = TrayCommandChannel::create();
    state.tray_commands = std::move(tray_receiver);
    // The fixture keeps the sending end, so the channel does not lose its sender while the state
    // holds the receiver.
    tray_commands_ = tray_sender;
    state.factory = factory_.get();
    // Time stands still for the state until a test moves now_; no real waiting is involved.
    state.clock = [this] { return now_; };
    state.last_foreground_scan = now_;
    sink_.after_event = [this](WindowKind kind, WindowEventKind event) {
      // unique_ptr::reset clears the pointer before it deletes the object, so events sent while
      // the state is being destroyed find null here and are dropped.
      if (desktop_) handle_window_event(*desktop_, kind, event);
    };
    return state;
  }

  // Long enough for any unforced geometry save to be due.
  void tick_after_stillness() {
    // Moves the test's clock and not the real one; run_tick then sees a second without changes.
    now_ += 1s;
    run_tick(*desktop_);
  }

  // Points at the text kept in SetUpTestSuite; empty means that the display is open.
  static inline const std::string* display_failure_ = nullptr;
  std::unique_ptr<AppState> desktop_;
  Clock::time_point now_ = Clock::time_point{} + 1h;
  TrayCommandChannel::Sender tray_commands_;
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
  // Sends the same text as the other window, so only the tag can tell the two apart.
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
  // The page defines __ECHO__ before it reports, so from here on the host's scripts find the
  // function.
  ASSERT_TRUE(wait_for_message(WindowKind::Main, "ready"));

  // A failing script is ignored and does not disturb later ones.
  window.evaluate_script("window.__MISSING__({});");
  window.evaluate_script("window.__ECHO__({\"a\":[1,\"ü\",null],\"b\":\"x\\\"y\"});");
  window.evaluate_script("window.__ECHO__(2);");
  // Waits for the last script's answer; the full list below then shows both the order and that the
  // failing script sent nothing.
  ASSERT_TRUE(wait_for_message(WindowKind::Main, "echo:2"));
  EXPECT_EQ(sink_.texts(WindowKind::Main),
            (std::vector<std::string>{"ready", "echo:{\"a\":[1,\"ü\",null],\"b\":\"x\\\"y\"}", "echo:2"}));
}

TEST_F(GtkWindowsTest, HiddenWindowLoadsItsPageAndChangesVisibilityOnRequest) {
  WindowParams s = params(WindowKind::Settings, "hidden window", page("window.ipc.postMessage('loaded');"));
  // The page has to load although its window is not shown, and loading must not bring the window
  // up.
  s.visible = false;
  WebWindow& window = make(s);
  EXPECT_FALSE(window.is_visible());
  ASSERT_TRUE(wait_for_message(WindowKind::Settings, "loaded"));
  EXPECT_FALSE(window.is_visible());

  window.show();
  EXPECT_TRUE(window.is_visible());
  // Lets GTK and the server carry out the change before the opposite one is asked for.
  spin_for(100ms);
  window.hide();
  EXPECT_FALSE(window.is_visible());
  spin_for(100ms);
  // The window is hidden at this point, so present() has to show it as well as raise it.
  window.present();
  EXPECT_TRUE(window.is_visible());
  EXPECT_FALSE(window.is_minimized());
  EXPECT_TRUE(window.is_normal());
  window.set_title("renamed window");
  // Finding the window by the new title shows that the change reached GTK.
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
  // Each side is limited by itself: 300x200 with a minimum of 760x560 becomes 760x560, and
  // 1000x700 with only a maximum width of 850 becomes 850x700.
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
    // The result is not checked here: if the size does not settle within two seconds, the
    // comparisons below fail and print the numbers.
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
    // Deletes the window before the next case, so that a case does not run beside the windows of
    // earlier ones.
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
  // Leaves time for late events, so that the count of zero below means the first placement was not
  // reported as a move.
  spin_for(200ms);
  EXPECT_EQ(window.outer_position(), (WindowPosition{210, 130}));
  EXPECT_EQ(sink_.count(WindowKind::Updater, WindowEventKind::Moved), 0);

  gtk_window_move(native, 330, 240);
  ASSERT_TRUE(spin_until([&] { return sink_.count(WindowKind::Updater, WindowEventKind::Moved) > 0; }));
  EXPECT_EQ(window.outer_position(), (WindowPosition{330, 240}));
  // A plain move must not count as a change of size, and the end of the test checks the reverse:
  // the count of moves is still 1 after the resize.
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

  // GTK delivers the request from the main loop and not inside this call, hence the wait.
  gtk_window_close(native);
  ASSERT_TRUE(spin_until([&] { return sink_.count(WindowKind::Main, WindowEventKind::CloseRequested) == 1; }));
  // A window that was destroyed by mistake would be gone after this time.
  spin_for(100ms);
  EXPECT_EQ(window_titled("closable window"), native);
  EXPECT_TRUE(windows_.back()->is_visible());
  EXPECT_EQ(sink_.count(WindowKind::Main, WindowEventKind::Destroyed), 0);

  // The program may delete the window while handling the request.
  sink_.after_event = [&](WindowKind, WindowEventKind event) {
    // Deletes the window while it is still reporting its own event, so the window's code may not
    // touch its members once the sink returns.
    if (event == WindowEventKind::CloseRequested) windows_.clear();
  };
  gtk_window_close(native);
  ASSERT_TRUE(spin_until([&] { return windows_.empty(); }));
  spin_for(100ms);
  EXPECT_EQ(window_titled("closable window"), nullptr);
  // Deletion by the owner is not news to the owner, so no Destroyed event follows.
  EXPECT_EQ(sink_.count(WindowKind::Main, WindowEventKind::Destroyed), 0);
}

TEST_F(GtkWindowsTest, OnlyDestructionFromOutsideIsReported) {
  WebWindow& outside = make(params(WindowKind::ColorPicker, "destroyed outside", page("")));
  make(params(WindowKind::Settings, "deleted by owner", page("")));
  spin_for(100ms);

  // Takes the settings window, which was made last; the one to be destroyed from outside stays
  // first in the vector.
  windows_.pop_back();
  spin_for(100ms);
  EXPECT_EQ(window_titled("deleted by owner"), nullptr);
  EXPECT_EQ(sink_.count(WindowKind::Settings, WindowEventKind::Destroyed), 0);

  GtkWindow* native = window_titled("destroyed outside");
  ASSERT_NE(native, nullptr);
  // Destroying the widget emits its signal inside the call, so the event is there on the next line
  // without a wait.
  gtk_widget_destroy(GTK_WIDGET(native));
  EXPECT_EQ(sink_.count(WindowKind::ColorPicker, WindowEventKind::Destroyed), 1);
  // The object outlives its window harmlessly.
  EXPECT_FALSE(outside.is_visible());
  // From here on the object has no window behind it. Each call has to do nothing, and none may
  // bring a window back.
  outside.evaluate_script("1;");
  outside.show();
  outside.present();
  outside.hide();
  outside.set_title("gone");
  EXPECT_EQ(window_titled("gone"), nullptr);
  windows_.clear();
  // Deleting the object later must not report the same end a second time.
  EXPECT_EQ(sink_.count(WindowKind::ColorPicker, WindowEventKind::Destroyed), 1);
}

TEST_F(GtkWindowsTest, WindowDeletedWhileItsMessagesWaitGetsNoMore) {
  sink_.after_message = [&](WindowKind, const std::string& text) {
    // Deletes the window on the first message while the page's other two may already be on their
    // way.
    if (text == "a") windows_.clear();
  };
  make(params(WindowKind::Main, "short-lived page",
              page("window.ipc.postMessage('a');window.ipc.postMessage('b');window.ipc.postMessage('c');")));
  ASSERT_TRUE(wait_for_message(WindowKind::Main, "a"));
  // Time in which "b" and "c" would turn up if the deleted window still passed messages on.
  spin_for(300ms);
  EXPECT_EQ(sink_.texts(WindowKind::Main), std::vector<std::string>{"a"});
}

TEST_F(GtkWindowsTest, MonitorsAndRuntimeVersion) {
  const auto monitors = factory_->monitors();
  // The figures below are those of the test's own screen: one monitor of 1280x800 at the origin. A
  // display handed in through QUILLBOX_TEST_DISPLAY must have the same shape.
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
  // WebKit writes its files in its own time, possibly after the page has reported, so the folders
  // are polled for up to five seconds.
  EXPECT_TRUE(spin_until([&] { return filled(data_dir_ / "data") && filled(data_dir_ / "cache"); }, 5s));
}

// Sizes go out and come back in the units windows are made with, and a
// saved size makes the same window again: on a doubled desktop too, where
// each unit is two pixels of the screen and positions are screen pixels.
TEST_F(GtkWindowsTest, EveryWindowKeepsItsSizeAndPlaceAtScalesOneAndTwo) {
  // The three stored windows and the picker get different places and sizes, so that values taken
  // from the wrong window would show.
  AppConfig config = AppConfig::defaults();
  config.language = "en-US";
  config.main_window_x = 200;
  config.main_window_y = 100;
  config.main_window_width = 900;
  config.main_window_height = 700;
  config.settings_window_x = 240;
  config.settings_window_y = 120;
  config.settings_window_width = 760;
  config.settings_window_height = 600;
  config.updater_window_x = 280;
  config.updater_window_y = 140;
  config.updater_window_width = 600;
  config.updater_window_height = 450;
  const WindowPosition picker_place{300, 160};
  for (const int scale : {1, 2}) {
    // Set before any window is made. The state and its windows go at the end of the round, before
    // this guard puts the scale back.
    WindowScale scaled(scale);
    AppState& state = desktop(config);
    const auto monitors = factory_->monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].width, 1280) << "monitors are in screen pixels at scale " << scale;
    // The picker's place is passed in directly; the other three take theirs from the settings.
    const WindowParams all[] = {
        main_window_params(state.settings(), monitors), settings_window_params(state.settings(), monitors, true),
        color_picker_window_params(state.settings(), picker_place), updater_window_params(state.settings(), monitors)};
    for (const WindowParams& params : all) {
      SCOPED_TRACE("scale " + std::to_string(scale) + ", " + params.title);
      ASSERT_TRUE(params.position.has_value());
      auto created = factory_->create(params);
      ASSERT_TRUE(created.ok());
      // Hands the window to the state, as the program does; from here it is reached through
      // state.window() and deleted through drop_window or close_color_picker.
      adopt_window(state, params, std::move(created).value());
      WebWindow& window = *state.window(params.kind);
      GtkWindow* native = window_titled(params.title);
      ASSERT_NE(native, nullptr);
      ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(native)); }));
      // The main window of 900x700 must be 1800x1400 on the server at scale 2, while client_size()
      // still says 900x700.
      const auto expected_device =
          std::make_pair(static_cast<int>(params.width) * scale, static_cast<int>(params.height) * scale);
      EXPECT_TRUE(spin_until([&] { return device_size(native) == expected_device; }, 5s));
      // Repeats the comparison so that a failure prints both sizes.
      EXPECT_EQ(device_size(native), expected_device);
      EXPECT_EQ(window.client_size().width, params.width);
      EXPECT_EQ(window.client_size().height, params.height);
      EXPECT_EQ(window.outer_position(), *params.position);
      if (params.kind == WindowKind::ColorPicker) {
        // The picker takes no part in the round trip through the settings file.
        close_color_picker(state);
        continue;
      }

      // Made larger, saved, and made again from what was saved.
      const int wider = static_cast<int>(params.width) + 40;
      const int taller = static_cast<int>(params.height) + 30;
      gtk_window_resize(native, wider, taller);
      // client_size() changes first; settle() then lets the remaining events be handled before the
      // geometry is saved.
      ASSERT_TRUE(spin_until([&] { return window.client_size().width == wider; }));
      settle();
      persist_window_geometry(state, params.kind, true);
      // Reads the file again and does not look at the state, so the second window is built from
      // what was really stored: 940x730 for the main window.
      const AppConfig saved = load_config(state.settings_path);
      const WindowParams again = params.kind == WindowKind::Main       ? main_window_params(saved, monitors)
                                 : params.kind == WindowKind::Settings ? settings_window_params(saved, monitors, true)
                                                                       : updater_window_params(saved, monitors);
      EXPECT_EQ(again.width, wider);
      EXPECT_EQ(again.height, taller);
      // Only the size was changed, so the place must come back as it was.
      EXPECT_EQ(again.position, params.position);
      // The first window has to go before the second is made, since both carry the same title and
      // the lookup below goes by title.
      drop_window(state, params.kind);
      auto remade = factory_->create(again);
      ASSERT_TRUE(remade.ok());
      adopt_window(state, again, std::move(remade).value());
      GtkWindow* second = window_titled(again.title);
      ASSERT_NE(second, nullptr);
      ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(second)); }));
      EXPECT_TRUE(spin_until([&] { return device_size(second) == std::make_pair(wider * scale, taller * scale); }, 5s));
      EXPECT_EQ(device_size(second), std::make_pair(wider * scale, taller * scale));
      drop_window(state, params.kind);
    }
    // Detached before the state goes, and before the next round builds another one.
    sink_.after_event = nullptr;
    desktop_.reset();
  }
}

// Nothing moved, so nothing is written: not after the start, not when the
// settings window first opens, not when it closes, not at exit; a window
// the system placed stays the system's to place. A real move is saved.
TEST_F(GtkWindowsTest, ShowingTheWindowsLeavesTheSettingsFileAsItWas) {
  struct Case {
    const char* name;
    bool stored_places;
  };
  const Case cases[] = {{"the system places the windows", false}, {"the windows have places of their own", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig config = AppConfig::defaults();
    config.language = "en-US";
    config.main_window_width = 800;
    config.main_window_height = 600;
    if (c.stored_places) {
      config.main_window_x = 120;
      config.main_window_y = 80;
      config.settings_window_x = 400;
      config.settings_window_y = 60;
    }
    AppState& state = desktop(config);
    const auto path = state.settings_path;
    const std::string bytes = testing::read_text(path);
    // Bytes alone would miss a save that writes the same text again; the time of the last write
    // shows it.
    const auto written = std::filesystem::last_write_time(path);
    const auto unchanged = [&](const char* moment) {
      EXPECT_TRUE(testing::read_text(path) == bytes) << "rewritten " << moment;
      EXPECT_EQ(std::filesystem::last_write_time(path), written) << moment;
    };

    const auto params = main_window_params(state.settings(), factory_->monitors());
    auto main = factory_->create(params);
    ASSERT_TRUE(main.ok());
    adopt_window(state, params, std::move(main).value());
    // Makes the settings window ahead of time; open_settings below is what has to bring it onto
    // the screen.
    ASSERT_TRUE(create_settings_window(state, false).ok());
    GtkWindow* main_native = window_titled(params.title);
    ASSERT_NE(main_native, nullptr);
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main_native)); }));
    settle();
    // Moves the clock past the time a pending save waits for, so that a wrongly noted change would
    // reach the file now.
    tick_after_stillness();
    unchanged("after the start");

    open_settings(state);
    GtkWidget* settings_native = nullptr;
    ASSERT_TRUE(spin_until([&] {
      // Looked up again in each round, so the test does not depend on whether open_settings shows
      // the window made earlier or another one.
      GtkWindow* found = window_titled(window_title(WindowKind::Settings, UiLanguage::EnUs));
      settings_native = found ? GTK_WIDGET(found) : nullptr;
      return settings_native && gtk_widget_get_mapped(settings_native);
    }));
    settle();
    tick_after_stillness();
    unchanged("after the settings window opened");

    cancel_settings(state);
    settle();
    tick_after_stillness();
    unchanged("after the settings window closed");
    request_exit(state);
    unchanged("at exit");

    // What the test would see of a save.
    state.quitting = false;
    // Both flags go back so that the same state keeps working after the request to exit. The move
    // that follows is the counter-check: without it, the checks above would also pass if nothing
    // were saved at all.
    state.exit_requested = false;
    gtk_window_move(main_native, 150, 110);
    ASSERT_TRUE(spin_until([&] {
      return state.window(WindowKind::Main)->outer_position() == WindowPosition{150, 110};
    }));
    settle();
    tick_after_stillness();
    const AppConfig saved = load_config(path);
    EXPECT_EQ(saved.main_window_x, 150);
    EXPECT_EQ(saved.main_window_y, 110);
    // Moving the main window must not give the settings window a place: it stays unset in the
    // first case and 400 in the second.
    EXPECT_EQ(saved.settings_window_x, config.settings_window_x);
    sink_.after_event = nullptr;
    desktop_.reset();
  }
}

// The page comes back in a new web process after its own was killed, in
// every window that lost it, and the program hears of each new load.
TEST_F(GtkWindowsTest, APageWhoseWebProcessDiesIsLoadedAgain) {
  // The page reports each time it is loaded, so the number of "loaded" messages is the number of
  // loads.
  const std::string report =
      "window.ipc.postMessage('loaded');"
      "window.__ECHO__ = function (v) { window.ipc.postMessage('echo:' + v); };";
  WebWindow& main = make(params(WindowKind::Main, "main page", page(report)));
  WindowParams hidden = params(WindowKind::Settings, "settings page", page(report));
  hidden.visible = false;
  WebWindow& settings = make(hidden);
  const auto loads = [&](WindowKind kind) {
    const auto texts = sink_.texts(kind);
    return std::count(texts.begin(), texts.end(), "loaded");
  };
  ASSERT_TRUE(spin_until([&] { return loads(WindowKind::Main) == 1 && loads(WindowKind::Settings) == 1; }));
  // Taken once both pages are up. All web processes below this one are killed, so it does not
  // matter whether the two windows share one.
  const auto victims = web_processes();
  ASSERT_FALSE(victims.empty()) << "no web process found below this process";
  for (const auto& victim : victims) ::kill(victim.pid, SIGKILL);

  // The second "loaded" can come only from a page that ran again, and both windows must get there,
  // the hidden one too.
  ASSERT_TRUE(spin_until([&] { return loads(WindowKind::Main) == 2 && loads(WindowKind::Settings) == 2; }))
      << "the pages did not come back";
  EXPECT_EQ(sink_.count(WindowKind::Main, WindowEventKind::PageReloaded), 1);
  EXPECT_EQ(sink_.count(WindowKind::Settings, WindowEventKind::PageReloaded), 1);
  // Pages that answer from one of the killed processes would mean that nothing had been replaced.
  for (const auto& now : web_processes()) {
    for (const auto& victim : victims) EXPECT_NE(now.pid, victim.pid);
  }
  // The new page answers the host as the first one did.
  main.evaluate_script("window.__ECHO__('main');");
  settings.evaluate_script("window.__ECHO__('settings');");
  EXPECT_TRUE(wait_for_message(WindowKind::Main, "echo:main"));
  EXPECT_TRUE(wait_for_message(WindowKind::Settings, "echo:settings"));
  EXPECT_FALSE(settings.is_visible()) << "a reload shows no hidden window";
}

// Where bubblewrap works the web processes run in it; where it cannot make
// its namespaces, is missing, or the X server has no socket file the
// sandbox could reach, the pages run without it and the reason is told,
// instead of WebKitGTK aborting at the first page.
TEST_F(GtkWindowsTest, PagesRunInTheSandboxWhereItWorksAndWithoutWhereItCannot) {
  if (::access("/usr/bin/bwrap", X_OK) != 0 || ::access("/usr/bin/xdg-dbus-proxy", X_OK) != 0) {
    GTEST_SKIP() << "bubblewrap or xdg-dbus-proxy is not installed";
  }
  // The first case below expects a working sandbox, so a machine where the probe fails cannot run
  // the table.
  if (const auto usable = probe_web_sandbox({}); !usable) GTEST_SKIP() << usable.error().full_text();
  const auto refusing = data_dir_ / "bwrap-refusing";
  // A bubblewrap that cannot make namespaces: an unprivileged user inside a
  // user namespace may make no further one (as in many containers). Where
  // this test cannot change its user, a stand-in says what bubblewrap says.
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 && ::access("/usr/bin/unshare", X_OK) == 0) {
    // Passes its arguments on to the real bwrap, but as user 65534 inside a new user namespace,
    // where bwrap is refused a further one.
    testing::write_text(refusing,
                        "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
                        "/usr/bin/unshare --user /usr/bin/bwrap \"$@\"\n");
  } else {
    testing::write_text(refusing, "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\nexit 1\n");
  }
  // The file has just been written as plain text and needs the right to be executed.
  std::filesystem::permissions(refusing, std::filesystem::perms::owner_all);

  // Where another X server of the same display number would have its
  // socket: this test listens there.
  const std::string display = gdk_display_get_name(gdk_display_get_default());
  std::filesystem::create_directory(data_dir_ / "other-server");
  // Servers name their socket X plus the display number, so for display ":99" this is
  // other-server/X99.
  const auto other_socket = data_dir_ / "other-server" / ("X" + display.substr(display.rfind(':') + 1));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // string::copy adds no terminator. The structure was zeroed and the last byte is left out of the
  // copy, so the path ends in a zero byte even when it had to be cut.
  other_socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A socket that listens can be connected to, so looking for the file or trying to connect is not
  // enough to tell this one from the display's own.
  ASSERT_EQ(::listen(listener, 4), 0);

  struct Case {
    const char* name;
    WebSandboxTools tools;
    std::string failure;  // empty: in the sandbox
  };
  // In each failing case one tool or path differs from a working set, and the text names the part
  // at fault. Members that are left out keep their defaults.
  const Case cases[] = {
      {"bubblewrap works", {}, ""},
      {"bubblewrap cannot make namespaces",
       {refusing, "/usr/bin/xdg-dbus-proxy"},
       refusing.string() + " cannot make the sandbox here: bwrap: No permissions to create a new namespace"},
      {"bubblewrap is missing",
       {data_dir_ / "no-bwrap", "/usr/bin/xdg-dbus-proxy"},
       (data_dir_ / "no-bwrap").string() + " is not installed"},
      {"its D-Bus proxy is missing",
       {"/usr/bin/bwrap", data_dir_ / "no-proxy"},
       (data_dir_ / "no-proxy").string() + " is not installed"},
      {"the X server has no socket file",
       {"/usr/bin/bwrap", "/usr/bin/xdg-dbus-proxy", data_dir_ / "no-sockets"},
       "the X display " + display + " has no socket at " + (data_dir_ / "no-sockets").string() + "/X"},
      {"the socket file is another server's",
       {"/usr/bin/bwrap", "/usr/bin/xdg-dbus-proxy", data_dir_ / "other-server"},
       "the socket at " + other_socket.string() + " belongs to another X server than the display " + display},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The windows go before the factory that made them is replaced.
    windows_.clear();
    // Each case gets a factory of its own, with a data folder named after the case.
    factory_ = std::make_unique<GtkWindowFactory>(sink_, data_dir_ / c.name, std::filesystem::path(), c.tools);
    const auto failure = factory_->sandbox_failure();
    if (c.failure.empty()) {
      EXPECT_EQ(failure, std::nullopt);
    } else {
      ASSERT_TRUE(failure.has_value());
      // Compares the beginning only, because the reason may go on with further text from
      // bubblewrap.
      EXPECT_TRUE(failure->starts_with(c.failure)) << *failure;
    }
    // Web processes of earlier cases may still be ending, so those already there are noted and
    // only new ones are counted.
    std::set<pid_t> before;
    for (const auto& process : web_processes()) before.insert(process.pid);
    sink_.messages.clear();
    make(params(WindowKind::Main, std::string("sandbox: ") + c.name, page("window.ipc.postMessage('up');")));
    ASSERT_TRUE(wait_for_message(WindowKind::Main, "up")) << "the page did not load";
    std::vector<WebProcess> started;
    for (const auto& process : web_processes()) {
      if (!before.contains(process.pid)) started.push_back(process);
    }
    ASSERT_EQ(started.size(), 1u);
    // The process tree has to agree with what the factory said: a bwrap stands above the web
    // process exactly when no failure was reported.
    EXPECT_EQ(started[0].in_bubblewrap, c.failure.empty());
  }
  ::close(listener);
}

// The real case: a user that may make no namespaces, as in a container.
// WebKitGTK with its sandbox on aborts there at the first page; here the
// page loads without it and the reason is told. The test runs itself again
// as that user.
TEST_F(GtkWindowsTest, WhereNoNamespacesCanBeMadeThePagesStillLoad) {
  const char* child = std::getenv("QUILLBOX_TEST_WITHOUT_NAMESPACES");
  // The test plays two parts. With this variable set it is the inner run, which makes a page and
  // prints what happened; without it, it prepares the user and starts itself again.
  if (child && *child) {
    const auto failure = factory_->sandbox_failure();
    ASSERT_TRUE(failure.has_value()) << "bubblewrap made its namespaces after all";
    // std::endl flushes, so the outer run, which waits for these lines, gets them at once.
    std::cout << "sandbox failure: " << *failure << std::endl;
    make(params(WindowKind::Main, "no namespaces", page("window.ipc.postMessage('up');")));
    ASSERT_TRUE(wait_for_message(WindowKind::Main, "up"));
    std::cout << "page loaded" << std::endl;
    return;
  }
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0 ||
      ::access("/usr/bin/bwrap", X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv, unshare and bubblewrap";
  }
  // The unprivileged user gets a user namespace of its own, so that
  // bubblewrap finds it cannot make more; a chroot allows none at all.
  if (std::system("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/unshare --user true "
                  ">/dev/null 2>&1") != 0) {
    // Tells a machine that cannot set up the situation from a program that handles it badly: the
    // first is skipped, the second fails below.
    GTEST_SKIP() << "an unprivileged user cannot make a user namespace here";
  }
  // The unprivileged user needs a home and a test binary it may run.
  const auto home = data_dir_ / "home";
  std::filesystem::create_directories(home);
  // The inner run has another user id, which must be able to pass through the data folder and
  // write in its home.
  for (const auto& dir : {data_dir_.path(), home}) std::filesystem::permissions(dir, std::filesystem::perms::all);
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string why;
  // The filter limits the inner run to this one test. It uses the display that is already open
  // here, so no second server is started, and gets its own home and runtime folder because those
  // of the present user may be closed to it.
  auto run = testing::ChildProcess::spawn(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/unshare", "--user",
       self.string(), std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
      {{"QUILLBOX_TEST_WITHOUT_NAMESPACES", "1"},
       {"QUILLBOX_TEST_DISPLAY", std::getenv("DISPLAY")},
       {"HOME", home.string()},
       {"XDG_RUNTIME_DIR", home.string()}},
      &why);
  ASSERT_NE(run, nullptr) << why;
  // Waits for the line the inner run prints after making its factory. An inner run that skips the
  // test also exits with 0, so the exit status alone would prove nothing.
  const auto told = run->read_until("sandbox failure: ", 60s);
  ASSERT_TRUE(told.has_value()) << "the run ended before a page was made";
  EXPECT_NE(told->find("cannot make the sandbox here: bwrap: "), std::string::npos) << *told;
  EXPECT_TRUE(run->read_until("page loaded", 60s).has_value()) << "the page did not load";
  const int status = run->stop(10s);
  // Exit status 0 means that the checks of the inner run held as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST(WebSandboxProbe, AsksBubblewrapForTheNamespacesWebKitUses) {
  testing::TempDir dir;
  const auto recorder = dir / "bwrap";
  // Stands in for bubblewrap: it writes its arguments to a file named after itself, here
  // bwrap.args, and succeeds without making any namespace.
  testing::write_text(recorder, "#!/bin/sh\necho \"$@\" > \"$0.args\"\n");
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  // The recorder is passed as the D-Bus proxy too, so the result does not depend on one being
  // installed.
  ASSERT_TRUE(probe_web_sandbox({recorder, recorder}).ok());
  // The whole line is compared, so a change to the order of the options or to the command at the
  // end, true, shows as well.
  EXPECT_EQ(testing::read_text(dir / "bwrap.args"),
            "--ro-bind / / --dev /dev --proc /proc --unshare-all --die-with-parent true\n");
}

// Drives a modal dialog from a timer inside its own loop: `act` is called
// with each toplevel until it returns true. After the time limit every
// dialog is answered with a cancel so that the test never hangs.
class DialogDriver {
 public:
  explicit DialogDriver(std::function<bool(GtkWindow*)> act) : act_(std::move(act)) {
    deadline_ = Clock::now() + 20s;
    // The timer holds a bare pointer to this object, so the driver must stay where it is until the
    // timer has gone.
    source_ = g_timeout_add(50, &DialogDriver::tick, this);
  }
  ~DialogDriver() {
    // Zero means that the timer has already ended itself; removing it again would make GLib
    // complain about an unknown source.
    if (source_) g_source_remove(source_);
  }
  bool acted() const { return acted_; }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<DialogDriver*>(data);
    const bool late = Clock::now() > self->deadline_;
    GtkWindow* done = find_toplevel([&](GtkWindow* w) {
      // A dialog that is not yet on the screen is passed over and looked at again at the next
      // tick, 50 ms later.
      if (!GTK_IS_DIALOG(w) || !gtk_widget_get_mapped(GTK_WIDGET(w))) return false;
      if (late) {
        // Past the deadline the dialog is cancelled without asking act_, which ends the dialog's
        // loop and lets the test go on to fail.
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
        return true;
      }
      return self->act_(w);
    });
    // A cancel after the deadline does not count, so tests check acted() to tell their own answer
    // from a time-out.
    if (done && !late) self->acted_ = true;
    if (done) {
      // Returning G_SOURCE_REMOVE ends the timer, so its id is cleared first to keep the
      // destructor from using it.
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
  // Names the fields that are filled in; a filter may look at either the shown name or the path.
  info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
  // info only points at its texts, so the path needs a variable that lives until the filter has
  // been asked.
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
  // Has to exist before pick_file_native is called, since that call does not return until the
  // dialog is answered.
  DialogDriver driver([&](GtkWindow* w) {
    if (!GTK_IS_FILE_CHOOSER(w)) return false;
    auto* chooser = GTK_FILE_CHOOSER(w);
    // Runs on the first tick only: it reads the title and the filters and selects the picture. The
    // names gathered here mark the step as done, so later ticks do not add the verdicts twice.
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
      // Frees the list; the filters in it still belong to the chooser.
      g_slist_free(filters);
      gtk_file_chooser_set_filename(chooser, picture.c_str());
    }
    gchar* current = gtk_file_chooser_get_filename(chooser);
    // The chooser takes over a selection in its own time. Until it names the picture, false is
    // returned and the next tick asks again; accepting earlier could return no file.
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
  // The last extension decides, in any letter case: b.PNG passes, g.png.txt does not, and neither
  // does the bare name png, which has no dot.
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
  // The driver cancels after its time limit too, so the check of acted() that follows shows that
  // this cancel was the test's own.
  EXPECT_EQ(pick_file_native("Choose a background image", "Image files", {"png"}), std::nullopt);
  EXPECT_TRUE(driver.acted());
}

TEST_F(GtkWindowsTest, ErrorDialogShowsTitleAndBodyUntilClosed) {
  std::string title;
  std::string text;
  // Starts, like the two flags below, with a value other than the expected one, so that a driver
  // that never reads the dialog cannot pass by accident.
  GtkMessageType type = GTK_MESSAGE_OTHER;
  bool modal = false;
  bool has_parent = true;
  DialogDriver driver([&](GtkWindow* w) {
    if (!GTK_IS_MESSAGE_DIALOG(w)) return false;
    title = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
    gchar* body = nullptr;
    // The property hands out a copy of the text, which is freed below.
    g_object_get(w, "text", &body, "message-type", &type, nullptr);
    text = body ? body : "";
    g_free(body);
    modal = gtk_window_get_modal(w);
    has_parent = gtk_window_get_transient_for(w) != nullptr;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return true;
  });
  // GTK is already running in this process, and the call must report success all the same.
  EXPECT_TRUE(init_gtk_for_dialog());
  show_error_dialog("Quillbox startup failed",
                    "The program failed to start: failed to create main WebView\n\n<b>advice</b> & more");
  EXPECT_TRUE(driver.acted());
  EXPECT_EQ(title, "Quillbox startup failed");
  // The tags and the ampersand must come back as typed: the body is plain text and not markup.
  EXPECT_EQ(text, "The program failed to start: failed to create main WebView\n\n<b>advice</b> & more");
  EXPECT_EQ(type, GTK_MESSAGE_ERROR);
  EXPECT_TRUE(modal);
  EXPECT_FALSE(has_parent);
}

}  // namespace
}  // namespace quillbox
