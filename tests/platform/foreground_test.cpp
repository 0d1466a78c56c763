// The foreground-window description on a private Xvfb display. There is no
// window manager: the tests set _NET_ACTIVE_WINDOW on the root window
// themselves, as a window manager would.

#include "linux/foreground.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/xvfb.hpp"

namespace quillbox {
namespace {

// Gives upper-case digits without a prefix. The buffer has room for the 16 digits of a 64-bit
// value and the closing null.
std::string hex(unsigned long id) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%lX", id);
  return buffer;
}

std::string this_program() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

// What a test window carries; unset members are left off the window.
struct WindowProps {
  std::optional<std::string> net_wm_name;       // UTF8_STRING
  std::optional<std::string> wm_name;           // STRING (Latin-1 bytes)
  std::optional<std::string> wm_name_compound;  // UTF-8, stored as COMPOUND_TEXT
  std::optional<std::string> wm_class;          // raw bytes, "instance\0class\0"
  // Stored as given, without a range check, so that tests can plant 0 or numbers no process has.
  std::optional<unsigned long> pid;
};

// The suite shares one X server, while each test opens its own connection to it. Tests change
// windows through display_ and the probe gets the display name separately, so changes must have
// reached the server before describe() is called.
class ForegroundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::Xvfb::installed()) return;
    std::string why;
    // Ownership passes to the static pointer and ends in TearDownTestSuite. A failed start is kept
    // as text, because the tests report it later from SetUp.
    server_ = testing::Xvfb::start(&why).release();
    if (!server_) start_failure_ = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete start_failure_;
    start_failure_ = nullptr;
  }

  void SetUp() override {
    if (!testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    // The dereference is sound: with Xvfb installed, a null server_ means that SetUpTestSuite
    // stored a reason. The message is evaluated only on failure.
    ASSERT_TRUE(server_) << *start_failure_;
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_TRUE(display_);
    root_ = DefaultRootWindow(display_);
    // The server outlives a single test, so an active window set by an earlier one has to be
    // cleared.
    clear_active();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp skipped or failed, when display_ may still be
    // null.
    if (display_) XCloseDisplay(display_);
  }

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  Window create_window(const WindowProps& props) {
    // The window is never mapped, since its properties can be read without it being visible.
    const Window window = XCreateSimpleWindow(display_, root_, 0, 0, 100, 100, 0, 0, 0);
    auto set_bytes = [&](Atom name, Atom type, const std::string& value) {
      // Format 8 makes the last argument a byte count, so null bytes inside WM_CLASS are stored
      // and do not end the value.
      XChangeProperty(display_, window, name, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    };
    if (props.net_wm_name) set_bytes(atom("_NET_WM_NAME"), atom("UTF8_STRING"), *props.net_wm_name);
    if (props.wm_name) set_bytes(XA_WM_NAME, XA_STRING, *props.wm_name);
    if (props.wm_name_compound) {
      char* list[] = {const_cast<char*>(props.wm_name_compound->c_str())};
      XTextProperty text{};
      // XCompoundTextStyle forces COMPOUND_TEXT even for text that would fit Latin-1, such as
      // "Grüße". The encoding check below makes sure that the case really exercises that format.
      EXPECT_EQ(Xutf8TextListToTextProperty(display_, list, 1, XCompoundTextStyle, &text), Success);
      EXPECT_EQ(text.encoding, atom("COMPOUND_TEXT"));
      XSetWMName(display_, window, &text);
      XFree(text.value);
    }
    if (props.wm_class) set_bytes(XA_WM_CLASS, XA_STRING, *props.wm_class);
    if (props.pid) {
      // Xlib expects format 32 data as an array of long, even where long has 64 bits. Passing a
      // 32-bit integer here would make it read past the variable.
      const long value = static_cast<long>(*props.pid);
      XChangeProperty(display_, window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&value), 1);
    }
    // Requests are buffered on this connection. XSync sends them and waits until the server has
    // handled them, so another connection then sees the finished window.
    XSync(display_, False);
    return window;
  }

  void set_active(unsigned long window) {
    const long value = static_cast<long>(window);
    XChangeProperty(display_, root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(display_, False);
  }
  void clear_active() {
    XDeleteProperty(display_, root_, atom("_NET_ACTIVE_WINDOW"));
    XSync(display_, False);
  }

  std::string line_for(unsigned long window, const std::string& program, const std::string& window_class,
                       const std::string& title) {
    return "[窗口: 0x" + hex(window) + " | " + program + " | " + window_class + " | " + title + "]";
  }

  static testing::Xvfb* server_;
  static std::string* start_failure_;
  Display* display_ = nullptr;
  Window root_ = None;
};

testing::Xvfb* ForegroundTest::server_ = nullptr;
std::string* ForegroundTest::start_failure_ = nullptr;

TEST_F(ForegroundTest, DescribesTheActiveWindow) {
  const std::string program = this_program();
  const std::string a254(254, 'a');
  struct Case {
    const char* what;
    WindowProps props;
    std::string program;
    std::string window_class;
    std::string title;
  };
  // WM_CLASS values with nulls give their length, as in 4 + 1 + 7 + 1 = 13 for "inst" and
  // "MyClass", because the string would otherwise stop at the first null. In the invalid title,
  // 0xFF and the lone lead byte 0xC3 become one U+FFFD each. In the last case 254 letters and an
  // emoji of two units make 256, one over the limit, so the title keeps 254. The class fits "é" as
  // unit 255 and loses the "x".
  const std::vector<Case> cases = {
      {"everything",
       {"Café ☕ 文档", std::nullopt, std::nullopt, std::string("inst\0MyClass\0", 13), ::getpid()},
       program,
       "MyClass",
       "Café ☕ 文档"},
      {"the UTF-8 name wins",
       {"new name", "old name", std::nullopt, std::nullopt, ::getpid()},
       program,
       "",
       "new name"},
      {"only WM_NAME, Latin-1",
       {std::nullopt, "caf\xe9", std::nullopt, std::nullopt, std::nullopt},
       "Unknown",
       "",
       "café"},
      {"WM_NAME as compound text",
       {std::nullopt, std::nullopt, "Grüße", std::nullopt, std::nullopt},
       "Unknown",
       "",
       "Grüße"},
      {"an empty UTF-8 name falls back to WM_NAME",
       {"", "plain", std::nullopt, std::nullopt, std::nullopt},
       "Unknown",
       "",
       "plain"},
      {"no title, no class",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ::getpid()},
       program,
       "",
       "(无标题)"},
      {"a class without a class part",
       {"t", std::nullopt, std::nullopt, std::string("only\0", 5), std::nullopt},
       "Unknown",
       "",
       "t"},
      {"no process", {"t", std::nullopt, std::nullopt, std::nullopt, 0}, "Unknown", "", "t"},
      {"a process that does not exist",
       {"t", std::nullopt, std::nullopt, std::nullopt, INT_MAX - 1},
       "Unknown",
       "",
       "t"},
      {"a pid beyond any process", {"t", std::nullopt, std::nullopt, std::nullopt, 0xFFFFFFFFUL}, "Unknown", "", "t"},
      {"invalid UTF-8 is replaced",
       {"ab\xff\xc3(cd", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "Unknown",
       "",
       "ab\uFFFD\uFFFD(cd"},
      {"titles keep 255 UTF-16 units",
       {std::string(300, 'x'), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "Unknown",
       "",
       std::string(255, 'x')},
      {"a surrogate pair across the limit is dropped whole",
       {a254 + "😀tail", std::nullopt, std::nullopt, std::string("i\0", 2) + a254 + "\xe9x" + std::string(1, '\0'),
        std::nullopt},
       "Unknown",
       a254 + "é",
       a254},
  };
  // One probe serves all cases, so a title, class or program name carried over from the previous
  // window would show up as a mismatch.
  ForegroundProbe probe(server_->display());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Window window = create_window(c.props);
    set_active(window);
    EXPECT_EQ(probe.describe(), line_for(window, c.program, c.window_class, c.title));
    XDestroyWindow(display_, window);
  }
}

TEST_F(ForegroundTest, NoActiveWindowGivesThePlaceholder) {
  ForegroundProbe probe(server_->display());
  EXPECT_EQ(probe.describe(), "[未检测到前台窗口]");
  // A property that is present but holds window 0 means the same as no property at all.
  set_active(0);
  EXPECT_EQ(probe.describe(), "[未检测到前台窗口]");
  // A window becoming active later is seen by the same probe.
  const Window window = create_window({"later", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  set_active(window);
  EXPECT_EQ(probe.describe(), line_for(window, "Unknown", "", "later"));
}

TEST_F(ForegroundTest, AVanishedActiveWindowIsDescribedWithoutItsProperties) {
  ForegroundProbe probe(server_->display());
  const Window window = create_window({"gone", std::nullopt, std::nullopt, std::string("a\0b\0", 4), ::getpid()});
  set_active(window);
  EXPECT_EQ(probe.describe(), line_for(window, this_program(), "b", "gone"));
  XDestroyWindow(display_, window);
  // The window must be gone on the server before the probe asks again. The root property still
  // holds its id, which is how the probe comes to query a dead window.
  XSync(display_, False);
  // Every read fails with BadWindow; the process survives and each part
  // takes its fallback.
  EXPECT_EQ(probe.describe(), line_for(window, "Unknown", "", "(无标题)"));
  set_active(0xABCDEF);  // never existed; the id also shows the upper-case digits
  EXPECT_EQ(probe.describe(), "[窗口: 0xABCDEF | Unknown |  | (无标题)]");
  // The connection is still good afterwards.
  const Window next = create_window({"next", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  set_active(next);
  EXPECT_EQ(probe.describe(), line_for(next, "Unknown", "", "next"));
}

TEST_F(ForegroundTest, AnUnreachableOrLostDisplayGivesThePlaceholder) {
  ForegroundProbe nowhere("127.0.0.1:0.7");  // no such screen, and Xvfb listens on no TCP port
  EXPECT_EQ(nowhere.describe(), "[未检测到前台窗口]");

  std::string why;
  // This test shuts its server down, so it starts one of its own and leaves the shared one running
  // for other tests.
  auto own_server = testing::Xvfb::start(&why);
  ASSERT_TRUE(own_server) << why;
  Display* own = XOpenDisplay(own_server->display().c_str());
  ASSERT_TRUE(own);
  const Window window = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 10, 10, 0, 0, 0);
  // XStoreName sets WM_NAME and no pid is stored, hence the title "mine" next to "Unknown" below.
  XStoreName(own, window, "mine");
  const long value = static_cast<long>(window);
  XChangeProperty(own, DefaultRootWindow(own), XInternAtom(own, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
  XSync(own, False);

  ForegroundProbe probe(own_server->display());
  EXPECT_EQ(probe.describe(), line_for(window, "Unknown", "", "mine"));
  // This connection is closed while its server still runs, because by default Xlib ends the
  // process when it meets a broken connection. The probe's own connection stays open and is the
  // one that gets lost.
  XCloseDisplay(own);
  own_server.reset();  // the X server goes away under the open connection
  EXPECT_EQ(probe.describe(), "[未检测到前台窗口]");
  EXPECT_EQ(probe.describe(), "[未检测到前台窗口]") << "connecting again fails quietly";
}

}  // namespace
}  // namespace quillbox
