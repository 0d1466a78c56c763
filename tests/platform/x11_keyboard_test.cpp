// The X11 keyboard typing into a GTK window (tests/tools/recorder.cpp) on a
// private Xvfb display. Every check compares the window's text exactly.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "linux/x11_keyboard.hpp"
#include "support/xvfb.hpp"

// Last: Xlib defines macros such as None and Bool.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#ifndef QUILLBOX_RECORDER_BIN
#error "QUILLBOX_RECORDER_BIN must name the recorder executable"
#endif

namespace quillbox {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Xvfb;
using Keymap = std::vector<KeySym>;

// A few hundred characters: ASCII, CJK, accented Latin, Cyrillic, Greek,
// Hangul, emoji beyond U+FFFF and line breaks.
constexpr std::string_view kMixedCorpus =
    "Quillbox types every character exactly, at full speed. 中文输入测试：我们今天去公园散步，天气很好，心情愉快。\n"
    "日本語のテキストも入力できます。Ünïcödé àéîõü ÀÉÎÕÜ ñç ß œ æ ø å ÿ Ł ő ž č.\n"
    "Привет, мир! Съешь же ещё этих мягких французских булок, да выпей чаю.\n"
    "Emoji: 😀🎉🚀👍🏽 𝄞 𠜎 🐍🦀. Ελληνικά: αβγδε ΑΒΓΔΕ. 한국어 텍스트 "
    "입력 "
    "시험입니다.\n"
    "春眠不觉晓，处处闻啼鸟。夜来风雨声，花落知多少。床前明月光，疑是地上霜。举头望明月，低头思故乡。";

// A top-level window that another X connection creates for the process of
// `client` (same _NET_WM_PID and WM_CLIENT_MACHINE) and that speaks
// _NET_WM_PING, like the window of GTK's connection in Chromium. It answers
// pings only when told to.
class SideConnection {
 public:
  // Copies the client's identity through `probe`, because the properties belong to a window of
  // another connection. When the display cannot be opened, display_ stays null and the rest is
  // skipped, so ok() has to be checked before the other methods, which use display_ unguarded.
  SideConnection(const std::string& display_name, Display* probe, Window client) {
    display_ = XOpenDisplay(display_name.c_str());
    if (!display_) return;
    const Window root = DefaultRootWindow(display_);
    // The window is never mapped and exists to carry properties. An InputOnly window must have
    // depth 0 and border width 0, or the server answers with BadMatch.
    window_ = XCreateWindow(display_, root, 0, 0, 10, 10, 0, CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* pid = nullptr;
    XGetWindowProperty(probe, client, XInternAtom(probe, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                       &format, &count, &after, &pid);
    if (pid && count == 1) {
      // Xlib hands out 32-bit property items as an array of long and expects the same form back,
      // so the bytes read above go in again without conversion.
      XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      pid, 1);
    }
    if (pid) XFree(pid);
    XTextProperty machine{};
    if (XGetWMClientMachine(probe, client, &machine)) {
      XSetWMClientMachine(display_, window_, &machine);
      XFree(machine.value);
    }
    Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
    XSetWMProtocols(display_, window_, &ping, 1);
    // The round trip makes sure the server holds the window and its properties before the
    // constructor returns. A keyboard created next, on a connection of its own, could otherwise
    // look too early.
    XSync(display_, False);
  }
  // Closing the connection also makes the server destroy window_.
  ~SideConnection() {
    if (display_) XCloseDisplay(display_);
  }
  // The destructor closes display_, so a copy would close the same connection twice.
  SideConnection(const SideConnection&) = delete;
  SideConnection& operator=(const SideConnection&) = delete;

  bool ok() const { return display_ != nullptr; }

  // The next ping that arrives within `timeout`.
  std::optional<XEvent> next_ping(std::chrono::milliseconds timeout) {
    // A fixed deadline keeps unrelated events from extending the wait: each pass through the loop
    // computes only what is left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The queue is drained before polling. Events that Xlib has already read from the socket no
      // longer make it readable, so poll() could sleep while a ping is waiting in memory.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage &&
            static_cast<Atom>(event.xclient.data.l[0]) == XInternAtom(display_, "_NET_WM_PING", False)) {
          return event;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A remainder below one millisecond is truncated to 0 and ends the wait. This check also
      // keeps a negative number from poll(), which would take it as no time limit.
      if (left.count() <= 0) return std::nullopt;
      // The result of poll() is not needed: after data, a timeout or a signal, the loop looks at
      // the queue and the deadline again.
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  // The reply to a ping is the same message sent to the root window, with its data untouched so
  // that the sender can match it. `ping` is taken by value because its window field is rewritten.
  void answer(XEvent ping) {
    const Window root = DefaultRootWindow(display_);
    ping.xclient.window = root;
    XSendEvent(display_, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &ping);
    // XSendEvent only fills the output buffer. Without the flush the answer could stay there, as
    // the tests make no further call on this connection right away.
    XFlush(display_);
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

// What the window reported up to the sentinel of received(). `keys` is in order of arrival and
// leaves out the sentinel's own F12. After a failure `text` holds a message instead, which makes
// the comparison in the test fail visibly.
struct Received {
  std::string text;
  std::vector<std::pair<std::string, std::vector<std::string>>> keys;  // keyval, state
};

// One X server, one recorder window and one observing connection serve the whole suite, while each
// test gets a fresh keyboard. SetUp therefore empties the window, and TearDown checks that the
// shared keymap is back to the recorded one, since anything left behind would affect the next
// test.
class X11KeyboardTest : public ::testing::Test {
 protected:
  // Failures are stored in setup_error_ and not asserted here. probe_ is opened only after the
  // server and the recorder are up, so a null probe_ tells SetUp that some step failed.
  static void SetUpTestSuite() {
    if (!Xvfb::installed()) return;
    server_ = Xvfb::start(&setup_error_).release();
    if (!server_) return;
    // The memory backend keeps the recorder's GTK settings away from the stored settings of the
    // user who runs the tests.
    recorder_ = ChildProcess::spawn({QUILLBOX_RECORDER_BIN},
                                    {{"DISPLAY", server_->display()}, {"GSETTINGS_BACKEND", "memory"}}, &setup_error_)
                    .release();
    if (!recorder_ || !recorder_->read_until("\"ready\"", 15s)) {
      setup_error_ = "the recorder window did not get ready: " + setup_error_;
      return;
    }
    probe_ = XOpenDisplay(server_->display().c_str());
    if (!probe_) {
      setup_error_ = "cannot open " + server_->display();
      return;
    }
    // Both snapshots are taken before the first keyboard exists and are the reference for every
    // TearDown. keymap() also sets width_, which the loop below needs.
    initial_keymap_ = keymap();
    initial_xkb_keys_ = xkb_keys();
    int max = 0;
    XDisplayKeycodes(probe_, &min_keycode_, &max);
    for (int code = 0; code < static_cast<int>(initial_keymap_.size()) / width_; ++code) {
      bool empty = true;
      // A keycode counts as spare only if all its levels are empty. With a width of 7, for
      // example, the keycode at index 3 owns entries 21 to 27, and a single symbol among them
      // rules it out.
      for (int level = 0; level < width_; ++level) empty = empty && initial_keymap_[code * width_ + level] == NoSymbol;
      if (empty) ++spare_keycodes_;
    }
  }

  // The order matters: the probe and the recorder are clients of the server, so they go first.
  // After a failed or skipped setup the pointers are null, and deleting null does nothing.
  static void TearDownTestSuite() {
    if (probe_) XCloseDisplay(probe_);
    probe_ = nullptr;
    delete recorder_;
    recorder_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(probe_) << setup_error_;
    set_caps_lock(false);
    recorder_->write_line("clear");
    // The dump is requested after the clear, so an empty answer shows that the window has dealt
    // with the clear before any typing starts.
    ASSERT_EQ(dump(), "");
    auto created = create_x11_keyboard(server_->display());
    ASSERT_TRUE(created) << created.error().full_text();
    keyboard_ = std::move(created).value();
  }

  // After every test: nothing stays pressed, and the keymap is the user's
  // again once the keyboard is gone.
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped or failed, and then there may be no
    // connection to ask.
    if (!probe_) return;
    // The keyboard has to be destroyed before the comparisons below, because its bindings may
    // rightly be in the keymap for as long as it lives.
    keyboard_.reset();
    set_caps_lock(false);
    EXPECT_EQ(pressed_keys(), std::vector<int>{});
    EXPECT_TRUE(keymap() == initial_keymap_) << "the keymap was not restored";
    const auto xkb_now = xkb_keys();
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < xkb_now.size() && i < initial_xkb_keys_.size(); ++i) {
      // Only keys that differ are collected, as "old -> new", so a failure names the affected
      // keycodes instead of printing two whole keymaps.
      if (xkb_now[i] != initial_xkb_keys_[i]) changed.push_back(initial_xkb_keys_[i] + " -> " + xkb_now[i]);
    }
    EXPECT_EQ(changed, std::vector<std::string>{}) << "the XKB key descriptions were not restored";
  }

  // Every key's XKB description: groups, width, key types, explicit
  // components and keysyms.
  static std::vector<std::string> xkb_keys() {
    XkbDescPtr xkb = XkbGetMap(probe_, XkbKeySymsMask | XkbKeyTypesMask | XkbExplicitComponentsMask, XkbUseCoreKbd);
    if (!xkb) return {"<no keymap>"};
    std::vector<std::string> out;
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      const int groups = XkbKeyNumGroups(xkb, code);
      std::string key = std::to_string(code) + ": " + std::to_string(groups) + " groups";
      // A key without groups has no width or types to print, and its number of keysyms is 0, so
      // its line ends after the explicit components.
      if (groups > 0) key += " of " + std::to_string(XkbKeyGroupsWidth(xkb, code));
      for (int g = 0; g < groups; ++g) key += " type " + std::to_string(xkb->map->key_sym_map[code].kt_index[g]);
      key += " explicit " + std::to_string(xkb->server->c_explicit[code]);
      // The count is groups times width: a key with 2 groups of width 2 lists four keysyms.
      for (int i = 0; i < XkbKeyNumSyms(xkb, code); ++i) key += " " + std::to_string(XkbKeySymsPtr(xkb, code)[i]);
      out.push_back(std::move(key));
    }
    XkbFreeKeyboard(xkb, 0, True);
    return out;
  }

  // Returns one flat list in which level l of keycode c is at (c - min) * width + l. It also
  // updates width_, so index calculations must use the width that belongs to the list at hand. If
  // the server's width changes, two lists differ even when the symbols are the same.
  static Keymap keymap() {
    int min = 0, max = 0;
    XDisplayKeycodes(probe_, &min, &max);
    int width = 0;
    KeySym* syms = XGetKeyboardMapping(probe_, static_cast<KeyCode>(min), max - min + 1, &width);
    width_ = width;
    Keymap out(syms, syms + (max - min + 1) * width);
    XFree(syms);
    return out;
  }

  // The server reports 256 keycodes as one bit each in 32 bytes. Keycode 50, for instance, is bit
  // 2 of byte 6.
  static std::vector<int> pressed_keys() {
    char bits[32];
    XQueryKeymap(probe_, bits);
    std::vector<int> down;
    for (int code = 0; code < 256; ++code) {
      if (bits[code / 8] & (1 << (code % 8))) down.push_back(code);
    }
    return down;
  }

  static void set_caps_lock(bool on) {
    // The first mask selects the modifier to change and the second gives its new state, so other
    // locked modifiers such as Num Lock keep theirs.
    XkbLockModifiers(probe_, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
    XSync(probe_, False);
    std::this_thread::sleep_for(20ms);  // the keyboard's state notice is on its way
  }

  // The recorder's top-level window: the focus or its ancestor that carries
  // _NET_WM_PID.
  static Window recorder_window() {
    Window window = None;
    int revert = 0;
    XGetInputFocus(probe_, &window, &revert);
    const Atom pid = XInternAtom(probe_, "_NET_WM_PID", False);
    // The focus may be on a child window, so the search climbs from parent to parent. None and
    // PointerRoot are special focus values and not windows, and reaching the root means that no
    // ancestor had the property.
    while (window != None && window != PointerRoot && window != DefaultRootWindow(probe_)) {
      int count = 0;
      Atom* atoms = XListProperties(probe_, window, &count);
      const bool found = atoms && std::find(atoms, atoms + count, pid) != atoms + count;
      if (atoms) XFree(atoms);
      if (found) return window;
      Window root = None, parent = None;
      Window* children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(probe_, window, &root, &parent, &children, &n)) break;
      if (children) XFree(children);
      window = parent;
    }
    return None;
  }

  // On a timeout it returns a text in angle brackets, so the caller's comparison fails and shows
  // the reason.
  static std::string dump() {
    recorder_->write_line("dump");
    auto line = recorder_->read_until("\"event\":\"text\"", 10s);
    if (!line) return "<no answer from the recorder>";
    return nlohmann::json::parse(*line).at("text").get<std::string>();
  }

  // Waits until the window has processed everything sent so far (a
  // Ctrl+F12 sent last comes back as a key event), then reads its text.
  Received received() {
    Received out;
    // kF1 + 11 is F12. Nothing a test sends before received() may itself be F12, or the loop below
    // would stop at that event and miss the later ones.
    auto sent = keyboard_->send_keys({vk::kControl, static_cast<VirtualKey>(vk::kF1 + 11)}, kShortcutContext);
    if (!sent) {
      out.text = sent.error().full_text();
      return out;
    }
    for (;;) {
      auto line = recorder_->read_until("\"event\":\"key\"", 15s);
      if (!line) {
        out.text = "<no sentinel key event>";
        return out;
      }
      auto event = nlohmann::json::parse(*line);
      auto keyval = event.at("keyval").get<std::string>();
      if (keyval == "F12") break;
      out.keys.emplace_back(keyval, event.at("state").get<std::vector<std::string>>());
    }
    // The text is read only after the sentinel came back. An earlier dump could overtake key
    // events that are still on their way through the X server.
    out.text = dump();
    return out;
  }

  // Types the text: line breaks as the Return key, like the input engine.
  void type(std::u32string_view text, bool hint = false) {
    // The hint covers the whole text and comes before the first key, so the keyboard can plan its
    // bindings ahead.
    if (hint) keyboard_->expect_text(text);
    for (char32_t c : text) {
      auto done = c == U'\n' ? keyboard_->tap_key(vk::kReturn, kEnterContext) : keyboard_->type_character(c);
      // A failed ASSERT leaves only this helper. The test that called it goes on and usually fails
      // again at its text comparison.
      ASSERT_TRUE(done) << done.error().full_text();
    }
  }

  // The raw pointers to the server and the recorder own their objects: SetUpTestSuite releases
  // them from unique_ptr, and TearDownTestSuite deletes them.
  static inline Xvfb* server_ = nullptr;
  static inline ChildProcess* recorder_ = nullptr;
  // A connection apart from the keyboard's, so the tests see the keymap and the pressed keys as
  // the server holds them.
  static inline Display* probe_ = nullptr;
  static inline std::string setup_error_;
  static inline Keymap initial_keymap_;
  static inline std::vector<std::string> initial_xkb_keys_;
  // Keysyms per keycode in the last list that keymap() returned.
  static inline int width_ = 1;
  static inline int min_keycode_ = 8;
  // Keycodes without any symbol in the initial keymap. Tests size their texts by it, so that they
  // need more bindings than fit at once whatever the server's layout.
  static inline int spare_keycodes_ = 0;
  std::unique_ptr<Keyboard> keyboard_;
};

TEST_F(X11KeyboardTest, TypesAsciiThroughTheKeymapWithoutTouchingIt) {
  const std::string text = "Hello, World! ~`!@#$%^&*()_+-={}[]|\\:;\"'<>,.?/ 0123456789 The Quick Brown Fox.";
  type(to_u32(text));
  // Compared while the keyboard is still alive, before anything is given back, so a binding it
  // holds would show up here.
  EXPECT_TRUE(keymap() == initial_keymap_) << "ASCII must not need a spare keycode";
  EXPECT_EQ(received().text, text);
}

TEST_F(X11KeyboardTest, TypesAMixedCorpusExactlyAtFullSpeed) {
  // Without and with the hint of the upcoming text.
  for (bool hint : {false, true}) {
    SCOPED_TRACE(hint ? "with the hint" : "without the hint");
    recorder_->write_line("clear");
    ASSERT_EQ(dump(), "");
    const std::u32string corpus = to_u32(kMixedCorpus);
    const auto start = std::chrono::steady_clock::now();
    type(corpus, hint);
    // The clock stops after the text has been read back, so the rate includes the window's
    // processing and not just the sending. It is printed for information, and no limit is checked.
    const std::string got = received().text;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(got, kMixedCorpus);
    std::printf("[ rate     ] %zu characters in %.3f s: %.0f characters/s (%s)\n", corpus.size(), seconds,
                corpus.size() / seconds, hint ? "hint" : "no hint");
  }
}

TEST_F(X11KeyboardTest, ShiftedCharactersThatComeOftenStayExact) {
  // With the hint, shifted characters that come often are typed without
  // Shift through spare keycodes of their own, while characters the keymap
  // lacks need those keycodes too; Caps Lock changes none of them.
  ASSERT_GT(spare_keycodes_, 0);
  std::u32string text;
  for (int i = 0; i < 8; ++i) text += U"THE Quick (BROWN) \"Fox\": 50% OFF! ";
  // Twice as many distinct ideographs as spare keycodes (U+4E00, U+4E03, U+4E06 and so on) cannot
  // all be bound at once, so keycodes must change meaning while the shifted "A" and "?" between
  // them keep coming.
  for (int i = 0; i < 2 * spare_keycodes_; ++i) {
    text.push_back(U'\u4E00' + static_cast<char32_t>(i * 3));
    text += U"A?";
  }
  for (bool caps : {false, true}) {
    SCOPED_TRACE(caps ? "Caps Lock on" : "Caps Lock off");
    recorder_->write_line("clear");
    ASSERT_EQ(dump(), "");
    set_caps_lock(caps);
    type(text, true);
    EXPECT_EQ(received().text, to_utf8(text));
  }
}

TEST_F(X11KeyboardTest, TypesMoreDistinctCharactersThanThereAreSpareKeycodes) {
  ASSERT_GT(spare_keycodes_, 0);
  std::u32string text;
  // With 10 spare keycodes this gives 35 different characters, from U+4E00 in steps of 7, so
  // bindings have to be replaced several times.
  for (int i = 0; i < 3 * spare_keycodes_ + 5; ++i) text.push_back(U'\u4E00' + static_cast<char32_t>(i * 7));
  // substr() clips at the end of the text: with a single spare keycode there are only 8
  // characters, and all 8 are repeated.
  text += text.substr(0, 10);  // evicted characters come back
  type(text);
  EXPECT_EQ(received().text, to_utf8(text));
}

TEST_F(X11KeyboardTest, WaitsForAWindowThatFallsBehind) {
  // The window stops reading for a while: its unread key events must not
  // change meaning, so typing waits for it instead of rebinding keycodes.
  std::u32string text;
  // The remainder keeps the characters within U+0410 to U+044F, the 64 letters from "А" to "я",
  // and starts over after that.
  for (int i = 0; i < 3 * spare_keycodes_; ++i) text.push_back(U'\u0410' + static_cast<char32_t>(i % 64));
  // A stopped process keeps its window and its connection, so the X server goes on queueing key
  // events that nobody reads.
  ASSERT_EQ(::kill(recorder_->pid(), SIGSTOP), 0);
  // A jthread joins when it is destroyed, so the recorder is resumed even if an assertion ends the
  // test early. Otherwise the shared window would stay frozen for the tests that follow.
  std::jthread resume([] {
    std::this_thread::sleep_for(800ms);
    ::kill(recorder_->pid(), SIGCONT);
  });
  const auto start = std::chrono::steady_clock::now();
  type(text);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  resume.join();
  // The limit is below the 800 ms pause because that sleep may begin a little before the clock is
  // read.
  EXPECT_GE(elapsed, 600ms) << "typing did not wait for the window";
  EXPECT_EQ(received().text, to_utf8(text));
}

TEST_F(X11KeyboardTest, UsesANewBindingOnlyOnceTheClientsOtherConnectionsSawIt) {
  // Chromium translates its key events through GTK's keymap, which lives on
  // another connection: a key pressed before that connection read the
  // keymap change would give the keycode's previous character.
  const Window client = recorder_window();
  ASSERT_NE(client, static_cast<Window>(None));
  SideConnection side(server_->display(), probe_, client);
  ASSERT_TRUE(side.ok());
  // The keyboard from SetUp was created before the side window existed, so it is replaced by one
  // that starts with the window in place.
  auto created = create_x11_keyboard(server_->display());  // one that finds the side window
  ASSERT_TRUE(created) << created.error().full_text();
  keyboard_ = std::move(created).value();
  // Two letters, so that the second new binding is shown to need its own confirmation as well.
  for (char32_t c : {U'ж', U'щ'}) {
    std::atomic<bool> typed{false};
    // The call blocks until the ping is answered, so it runs on a thread of its own while this one
    // plays the other connection. `typed` is declared first and so outlives the thread, which
    // joins on every way out of the loop body.
    std::jthread typist([&] {
      EXPECT_TRUE(keyboard_->type_character(c));
      typed = true;
    });
    auto ping = side.next_ping(5s);
    ASSERT_TRUE(ping) << "the other connection was not asked to confirm the binding";
    // Leaves a wrongly early key press time to finish and set `typed`. Without the pause the check
    // could pass just because the typist had not got that far.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(typed) << "the key was pressed before the other connection saw its binding";
    side.answer(*ping);
    typist.join();
  }
  // Confirmed bindings are used without asking again.
  ASSERT_TRUE(keyboard_->type_character(U'ж'));
  EXPECT_FALSE(side.next_ping(200ms));
  EXPECT_EQ(received().text, "жщж");
}

TEST_F(X11KeyboardTest, ASilentOtherConnectionOnlyDelaysTheFirstBinding) {
  const Window client = recorder_window();
  ASSERT_NE(client, static_cast<Window>(None));
  SideConnection side(server_->display(), probe_, client);
  ASSERT_TRUE(side.ok());
  X11KeyboardOptions options;
  // The side window never answers in this test, so the first binding uses up this whole time. The
  // second must stay under 250 ms, half of it, which another full wait would exceed.
  options.confirm_timeout = 500ms;
  auto created = create_x11_keyboard(server_->display(), options);
  ASSERT_TRUE(created) << created.error().full_text();
  keyboard_ = std::move(created).value();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(keyboard_->type_character(U'ж'));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(keyboard_->type_character(U'щ'));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(received().text, "жщ");
}

TEST_F(X11KeyboardTest, CapsLockChangesNoCharacter) {
  // Lower and upper case from the keymap and from spare keycodes, caseless
  // characters, and keys that Caps Lock does not affect.
  const std::string text = "aA zZ qwerty QWERTY éÉ жЖ ßσΣ ÿŸ ǆ 1! 中 😀 ,<";
  set_caps_lock(true);
  type(to_u32(text));
  EXPECT_EQ(received().text, text);
}

// The window goes from "abc" to "ab", then to "ab" with a line break, then "dé" is added, loses
// its "é" to one Backspace and gains "e".
TEST_F(X11KeyboardTest, TapKeyPressesBackspaceAndReturn) {
  type(U"abc");
  ASSERT_TRUE(keyboard_->tap_key(vk::kBack, kBackspaceContext));
  ASSERT_TRUE(keyboard_->tap_key(vk::kReturn, kEnterContext));
  type(U"dé");
  ASSERT_TRUE(keyboard_->tap_key(vk::kBack, kBackspaceContext));
  type(U"e");
  EXPECT_EQ(received().text, "ab\nde");
}

TEST_F(X11KeyboardTest, ChordsReachTheWindowWithTheirModifiers) {
  // `state` is compared as an ordered list, so it follows the recorder's order and not that of the
  // pressed keys: Ctrl+Shift+S is expected as shift, ctrl. Shift also turns the expected keyval
  // into the capital "S".
  struct Case {
    std::vector<VirtualKey> keys;
    std::string keyval;
    std::vector<std::string> state;
  };
  const Case cases[] = {
      {{vk::kControl, 'A'}, "a", {"ctrl"}},
      {{vk::kControl, vk::kShift, 'S'}, "S", {"shift", "ctrl"}},
      {{vk::kMenu, vk::kF24}, "F24", {"alt"}},
      {{vk::kLWin, 'E'}, "e", {"super"}},
      {{vk::kControl, vk::kMenu, vk::kDelete}, "Delete", {"ctrl", "alt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyval);
    ASSERT_TRUE(keyboard_->send_keys(c.keys, kShortcutContext));
    Received got = received();
    // Checked after received(), so it covers the release of the sentinel's Ctrl+F12 as well as the
    // chord's own keys.
    EXPECT_EQ(pressed_keys(), std::vector<int>{}) << "a key stayed down";
    EXPECT_EQ(got.text, "");
    ASSERT_FALSE(got.keys.empty());
    EXPECT_EQ(got.keys.back().first, c.keyval);
    EXPECT_EQ(got.keys.back().second, c.state);
  }
}

TEST_F(X11KeyboardTest, CallsFromTwoThreadsStayWhole) {
  const std::u32string a(150, U'x');
  std::u32string b;
  for (int i = 0; i < 75; ++i) b += U"ж😀";
  auto run = [&](const std::u32string& text) {
    for (char32_t c : text) EXPECT_TRUE(keyboard_->type_character(c));
  };
  // std::thread copies its arguments, so each thread reads its own string.
  std::thread first(run, a), second(run, b);
  first.join();
  second.join();
  const std::u32string got = to_u32(received().text);
  std::u32string only_a, only_b;
  // How the two threads interleave is left open. Splitting the result by "x" shows that each
  // thread's characters all arrived, unaltered and in their own order.
  for (char32_t c : got) (c == U'x' ? only_a : only_b).push_back(c);
  EXPECT_EQ(only_a, a);
  EXPECT_EQ(only_b, b);
}

TEST_F(X11KeyboardTest, FollowsAKeymapChangedByTheUser) {
  // The key of "q" now gives "ф", and another program binds "ж" to a spare
  // keycode: "q" must come through a spare keycode, and the other program's
  // keycode must stay untouched.
  const KeyCode q = XKeysymToKeycode(probe_, XK_q);
  int taken = -1;
  for (std::size_t i = 0; i < initial_keymap_.size() / width_ && taken < 0; ++i) {
    // The index counts from the lowest keycode: with a minimum of 8, index 85 stands for keycode
    // 93.
    if (initial_keymap_[i * width_] == NoSymbol) taken = static_cast<int>(i) + min_keycode_;
  }
  ASSERT_GE(taken, min_keycode_);
  // Keysyms for Unicode characters are 0x1000000 plus the code point, so 0x1000444 is "ф"
  // (U+0444). The first entry is the plain level and the second the shifted one.
  KeySym ef[2] = {0x1000444, 0x1000424};
  KeySym zhe[2] = {0x1000436, 0x1000416};
  XChangeKeyboardMapping(probe_, q, 2, ef, 1);
  XChangeKeyboardMapping(probe_, taken, 2, zhe, 1);
  XSync(probe_, False);
  std::this_thread::sleep_for(50ms);
  // Puts both keys back on every way out of the test, failed assertions included. It runs before
  // TearDown, which compares the keymap with the initial one.
  struct Restore {
    KeyCode q;
    int taken;
    ~Restore() {
      KeySym original[2] = {XK_q, XK_Q};
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(probe_, q, 2, original, 1);
      XChangeKeyboardMapping(probe_, taken, 2, none, 1);
      XSync(probe_, False);
    }
  } restore{q, taken};

  std::u32string text = U"qфQФжЖ";
  // Twice as many further characters as spare keycodes put the keyboard under pressure to reuse
  // every keycode it can, which must not include the other program's.
  for (int i = 0; i < 2 * spare_keycodes_; ++i) text.push_back(U'\u0100' + static_cast<char32_t>(i));
  type(text);
  // The server gives the other program's key the type TWO_LEVEL, whose level
  // Caps Lock does not choose: the window would upper-case its "ж".
  set_caps_lock(true);
  type(U"жЖфФqQ");
  set_caps_lock(false);
  EXPECT_EQ(received().text, to_utf8(text) + "жЖфФqQ");
  int width = 0;
  // Reads just the one keycode, which must still give "ж" after all the typing above.
  KeySym* syms = XGetKeyboardMapping(probe_, static_cast<KeyCode>(taken), 1, &width);
  EXPECT_EQ(syms[0], zhe[0]);
  XFree(syms);
}

TEST_F(X11KeyboardTest, GivesTheSpareKeycodesBackWhenIdle) {
  X11KeyboardOptions options;
  options.restore_after = 300ms;
  auto created = create_x11_keyboard(server_->display(), options);
  ASSERT_TRUE(created);
  keyboard_ = std::move(created).value();
  type(U"жщ");
  // Has to come right after typing: once the keyboard has been idle for 300 ms the bindings may be
  // gone.
  EXPECT_FALSE(keymap() == initial_keymap_);
  EXPECT_EQ(received().text, "жщ");
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  // Polls instead of sleeping for a fixed time, so the test ends as soon as the keymap is back and
  // a slow machine has up to 3 s.
  while (!(keymap() == initial_keymap_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(keymap() == initial_keymap_) << "the spare keycodes were not given back";
  type(U"щж");  // and taken again
  EXPECT_EQ(received().text, "жщщж");
}

TEST_F(X11KeyboardTest, FailuresNameTheCallAndLeaveOtherErrorHandlersAlone) {
  // Xlib keeps one error handler for the whole process, so a handler the keyboard installed and
  // left behind would replace the one of the program around it.
  XErrorHandler mine = [](Display*, XErrorEvent*) { return 0; };
  XErrorHandler before = XSetErrorHandler(mine);
  // U+D800 is half of a surrogate pair and not a character, so no keysym exists for it. The next
  // call shows that this failure does not stop later typing.
  auto failed = keyboard_->type_character(0xD800);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_text(), "XTestFakeKeyEvent(text) failed with X11 error no keysym for U+D800");
  EXPECT_TRUE(keyboard_->type_character(U'ж'));
  // XSetErrorHandler returns the handler that was installed until now, so this one call both puts
  // the earlier handler back and shows which one was in place.
  EXPECT_EQ(XSetErrorHandler(before), mine) << "the keyboard left its error handler installed";
  EXPECT_EQ(received().text, "ж");
}

// A recorder window of its own on `display`.
class Recorder {
 public:
  explicit Recorder(const std::string& display) {
    std::string why;
    process_ =
        ChildProcess::spawn({QUILLBOX_RECORDER_BIN}, {{"DISPLAY", display}, {"GSETTINGS_BACKEND", "memory"}}, &why);
    // False if the process did not start or did not report in time. pid() and text() use process_
    // without a check, so ready() must be asserted first.
    ready_ = process_ && process_->read_until("\"ready\"", 15s);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return process_->pid(); }
  std::string text() {
    process_->write_line("dump");
    auto line = process_->read_until("\"event\":\"text\"", 10s);
    return line ? nlohmann::json::parse(*line).at("text").get<std::string>() : "<no answer from the recorder>";
  }
  // Waits until the window holds `expected` or its text has stopped changing.
  std::string wait_for(const std::string& expected) {
    std::string last = text();
    // Each text() waits for an answer from the window, which paces the loop without a sleep. Any
    // change restarts the count, so a slow window is given time as long as it makes progress.
    for (int same = 0; last != expected && same < 50; ++same) {
      const std::string now = text();
      if (now != last) same = 0;
      last = now;
    }
    return last;
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

TEST(X11KeyboardTargetTest, TypesAtFullSpeedIntoAWindowOpenedRightAfterAnotherClosed) {
  // A window that goes away with unanswered pings, and typing while no
  // window has the focus, must not leave the keyboard waiting for
  // confirmations from a window that is gone: the next window is typed
  // into about as fast as a fresh one.
  if (!Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
  std::string why;
  // The test kills its window, so it uses a server and recorders of its own instead of the ones
  // the fixture shares between tests.
  auto server = Xvfb::start(&why);
  ASSERT_TRUE(server) << why;
  Display* probe = XOpenDisplay(server->display().c_str());
  ASSERT_TRUE(probe);
  // Declared after the server, so the connection is closed before the server goes away, also when
  // an assertion ends the test early.
  std::unique_ptr<Display, int (*)(Display*)> close_probe(probe, XCloseDisplay);
  auto keymap = [probe] {
    int min = 0, max = 0, width = 0;
    XDisplayKeycodes(probe, &min, &max);
    KeySym* syms = XGetKeyboardMapping(probe, static_cast<KeyCode>(min), max - min + 1, &width);
    Keymap out(syms, syms + (max - min + 1) * width);
    XFree(syms);
    return out;
  };
  const Keymap initial_keymap = keymap();
  X11KeyboardOptions options;
  options.restore_after = 200ms;
  auto created = create_x11_keyboard(server->display(), options);
  ASSERT_TRUE(created) << created.error().full_text();
  auto keyboard = std::move(created).value();
  std::u32string text;
  for (int i = 0; i < 4; ++i) text += to_u32(kMixedCorpus);
  const std::string expected = to_utf8(text);
  auto type = [&](std::u32string_view characters) {
    keyboard->expect_text(characters);
    for (char32_t c : characters) {
      EXPECT_TRUE(c == U'\n' ? keyboard->tap_key(vk::kReturn, kEnterContext) : keyboard->type_character(c));
    }
  };
  auto seconds_to_type_into = [&](Recorder& window) {
    const auto start = std::chrono::steady_clock::now();
    type(text);
    // Reading the text back is part of the measured time, so keys that are sent quickly but
    // processed late count too.
    EXPECT_EQ(window.wait_for(expected), expected);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  auto first = std::make_unique<Recorder>(server->display());
  ASSERT_TRUE(first->ready());
  // The first window gives the reference in the same run, so the limit at the end follows the
  // speed of the machine. If this takes 0.5 s, the second window may take up to 1.5 s.
  const double fresh = seconds_to_type_into(*first);
  // Stopping the process before typing makes sure that the keys are still unread when it is
  // killed.
  ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
  type(U"жщ中文😀");  // read by no one: the window is stopped, then killed
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  first.reset();
  // Idle with no window: the spare keycodes go back.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       keymap() != initial_keymap && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(keymap() == initial_keymap) << "the spare keycodes were not given back";
  Recorder second(server->display());
  ASSERT_TRUE(second.ready());
  const double after_close = seconds_to_type_into(second);
  std::printf("[ rate     ] %zu characters: %.3f s into a fresh window, %.3f s into the next one\n", text.size(), fresh,
              after_close);
  EXPECT_LT(after_close, 3 * fresh) << "the keyboard waited for the window that had gone";
}

TEST(X11KeyboardStartTest, FailsWithoutADisplay) {
  auto created = create_x11_keyboard(":32767");
  ASSERT_FALSE(created);
  // Searching backwards from position 0 can only match at the very start, so this compares the
  // beginning of the message and leaves the rest open.
  EXPECT_EQ(created.error().message().rfind("failed to open the X display", 0), 0u) << created.error().message();
}

TEST(X11KeyboardStartTest, FailsOnADisplayWithoutXTest) {
  if (!Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
  std::string why;
  // The server starts with the XTEST extension switched off, so the display opens normally and the
  // failure must come from the check for the extension.
  auto server = Xvfb::start(&why, {"-extension", "XTEST"});
  ASSERT_TRUE(server) << why;
  auto created = create_x11_keyboard(server->display());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "failed to use the X display: it has no XTEST extension");
}

TEST(X11KeyboardStartTest, SurvivesTheLossOfTheDisplay) {
  if (!Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
  std::string why;
  auto server = Xvfb::start(&why);
  ASSERT_TRUE(server) << why;
  auto created = create_x11_keyboard(server->display());
  ASSERT_TRUE(created) << created.error().full_text();
  auto keyboard = std::move(created).value();
  // Shows that the keyboard works first, so the failure below can only come from the loss of the
  // server.
  ASSERT_TRUE(keyboard->type_character(U'ж'));
  server.reset();  // the X server goes away
  auto failed = keyboard->type_character(U'ж');
  // By default Xlib ends the process when a connection breaks, so getting an error back at all is
  // part of what is tested. The call after it shows that later calls fail in the same orderly way.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_text(),
            "XTestFakeKeyEvent(text) failed with X11 error lost the connection to the X display");
  EXPECT_FALSE(keyboard->tap_key(vk::kReturn, kEnterContext));
}

}  // namespace
}  // namespace quillbox
