#pragma once

// Stand-ins for the window system, so that the command handler, the pushes
// and the loop's procedures run without GTK, WebKit or X11, plus a fixture
// that builds an application state around them.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_file.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "desktop/app_log.hpp"
#include "desktop/app_loop.hpp"
#include "desktop/app_state.hpp"
#include "desktop/home_background.hpp"
#include "desktop/main_window.hpp"
#include "desktop/page_commands.hpp"
#include "desktop/page_protocol.hpp"
#include "desktop/service_control.hpp"
#include "desktop/settings_commands.hpp"
#include "desktop/theme_palette.hpp"
#include "desktop/ui_state.hpp"
#include "desktop/window_geometry.hpp"
#include "desktop/windows.hpp"
#include "i18n/text_tables.hpp"
#include "platform/desktop_services.hpp"
#include "platform/tray.hpp"
#include "platform/window_system.hpp"
#include "support/temp_dir.hpp"
#include "web/web_service.hpp"

namespace quillbox::testing {

// The prefixes include the opening parenthesis, so the JSON argument starts exactly at the
// prefix's length. The reset script below takes no argument and is a complete script.
inline constexpr std::string_view kSetStatePrefix = "window.__QUILLBOX_SET_STATE__(";
inline constexpr std::string_view kUpdateStatePrefix = "window.__QUILLBOX_UPDATE_STATE__(";
inline constexpr std::string_view kSetHomeBackgroundPrefix = "window.__QUILLBOX_SET_HOME_BACKGROUND__(";
inline constexpr std::string_view kResetSettingsScript = "window.__QUILLBOX_RESET_SETTINGS__?.();";

// Text as a page's script holds it, and back; a whole character is never
// cut in two by the tests' edits, so the round trip is exact.
inline std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  for (char32_t c : to_u32(text)) {
    // Characters above U+FFFF need two units. For U+1F600 the offset is 0xF600: its upper bits,
    // 0x3D, give 0xD83D and its low ten bits, 0x200, give 0xDE00.
    if (c > 0xFFFF) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

inline std::string from_utf16(std::u16string_view text) {
  std::u32string scalars;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    // A high surrogate with a unit after it is joined with that unit, and ++i consumes both.
    // 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. A high surrogate at the very end
    // falls through and is kept as a single value.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      scalars += static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00));
    } else {
      scalars += unit;
    }
  }
  return to_utf8(scalars);
}

// A window that exists only as public fields: tests set its size, position and state directly, and
// the overrides report those values. Scripts and titles are kept in the order they arrived and
// never run.
class FakeWindow : public WebWindow {
 public:
  FakeWindow() = default;
  FakeWindow(ClientSize size, WindowPosition position, bool visible)
      : visible(visible), size(size), position(position) {}

  void evaluate_script(const std::string& script) override { scripts.push_back(script); }
  void set_title(const std::string& title) override { titles.push_back(title); }
  void show() override {
    // Calls are counted even when the window does not obey, so a test can tell a request that was
    // never made from one that had no effect.
    ++show_calls;
    if (obeys) visible = true;
  }
  void present() override {
    ++present_calls;
    if (obeys) {
      visible = true;
      // Unlike show, present also restores a minimized window. After show alone, a minimized
      // window is visible but still minimized.
      minimized = false;
    }
  }
  void hide() override {
    ++hide_calls;
    if (obeys) visible = false;
  }
  bool is_visible() const override { return visible; }
  bool is_minimized() const override { return minimized; }
  // A minimized window is not normal, whatever the flag says, so minimizing one in a test needs
  // only the one field.
  bool is_normal() const override { return normal && !minimized; }
  ClientSize client_size() const override { return size; }
  WindowPosition outer_position() const override { return position; }
  void begin_move_drag() override { ++move_drags; }

  // The scripts that start with `prefix`, in order.
  std::vector<std::string> scripts_with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& script : scripts) {
      if (script.starts_with(prefix)) out.push_back(script);
    }
    return out;
  }
  std::size_t count(std::string_view prefix) const { return scripts_with(prefix).size(); }
  // Whole states and updates.
  std::size_t state_pushes() const { return count(kSetStatePrefix) + count(kUpdateStatePrefix); }

  // The argument of the last script with `prefix`, parsed; null when none.
  Json last_argument(std::string_view prefix) const {
    const auto all = scripts_with(prefix);
    // Looking for a script that was never sent is not a failure here; the caller sees null and
    // decides.
    if (all.empty()) return Json(nullptr);
    const auto& script = all.back();
    EXPECT_TRUE(script.ends_with(");")) << script.substr(0, 200);
    // Cuts the prefix from the front and the two characters of ");" from the back. What remains
    // must be plain JSON; if it does not parse, the test is marked failed and null is returned.
    auto parsed = parse_json(std::string_view(script).substr(prefix.size(), script.size() - prefix.size() - 2));
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().full_text());
    return parsed.ok() ? parsed.value() : Json(nullptr);
  }
  // The UiState the page holds after every state script it got: whole
  // states replace it, updates change the members they name and the log as
  // a page does, in UTF-16 units. Null before the first whole state.
  Json last_state() const {
    // Replays the whole script history on each call, so the result depends on the order of pushes
    // and not only on the last one.
    Json page(nullptr);
    for (const auto& script : scripts) {
      const bool whole = script.starts_with(kSetStatePrefix);
      // Other scripts, such as home backgrounds or the settings reset, do not touch the state and
      // are passed over.
      if (!whole && !script.starts_with(kUpdateStatePrefix)) continue;
      const auto prefix = whole ? kSetStatePrefix : kUpdateStatePrefix;
      auto parsed = parse_json(std::string_view(script).substr(prefix.size(), script.size() - prefix.size() - 2));
      EXPECT_TRUE(parsed.ok()) << script.substr(0, 200);
      if (!parsed.ok()) continue;
      if (whole) {
        page = parsed.value();
        continue;
      }
      EXPECT_TRUE(page.is_object()) << "an update before any whole state";
      if (!page.is_object()) continue;
      for (const auto& [key, value] : parsed.value().items()) {
        // These three describe an edit of the log rather than members of the state, so they are
        // applied below and never stored in the page.
        if (key == "logCutStart" || key == "logCutEnd" || key == "logAppend") continue;
        // An unknown name fails the test but is still stored, so the rest of the replay goes on.
        EXPECT_NE(page.find(key), page.end()) << "an update names an unknown member " << key;
        page[key] = value;
      }
      const auto& update = parsed.value();
      if (update.contains("logCutStart") || update.contains("logCutEnd") || update.contains("logAppend")) {
        EXPECT_FALSE(update.contains("logText")) << "a whole log and a change of it at once";
        // The cuts count UTF-16 units, as a script's string length does, so the UTF-8 log is
        // converted before cutting. A character above U+FFFF counts as two.
        auto log = to_utf16(page["logText"].get<std::string>());
        const auto cut_start = update.value("logCutStart", std::uint64_t{0});
        const auto cut_end = update.value("logCutEnd", std::uint64_t{0});
        EXPECT_LE(cut_start + cut_end, log.size()) << "the page cannot drop more than it holds";
        // The start is cut first, then the end, then the new text is added. With "abcdef", a start
        // cut of 2, an end cut of 1 and "XY" appended, the log becomes "cdef", "cde" and then
        // "cdeXY". Both cuts are clamped to what is left, so an oversized one fails the
        // expectation above without running past the string.
        log.erase(0, std::min<std::size_t>(cut_start, log.size()));
        log.resize(log.size() - std::min<std::size_t>(cut_end, log.size()));
        page["logText"] = from_utf16(log) + update.value("logAppend", std::string());
      }
    }
    return page;
  }

  std::vector<std::string> scripts;
  std::vector<std::string> titles;
  int show_calls = 0;
  int present_calls = 0;
  int hide_calls = 0;
  int move_drags = 0;
  // When false, show, present and hide change nothing (a window the
  // window system refuses to map or unmap).
  bool obeys = true;
  bool visible = true;
  bool minimized = false;
  bool normal = true;  // false: maximized
  ClientSize size{880, 1165};
  WindowPosition position{100, 50};
};

class FakeFactory : public WindowFactory {
 public:
  Result<std::unique_ptr<WebWindow>> create(const WindowParams& request) override {
    requests.push_back(request);
    if (fail) return Error(request.window_error);
    auto window = std::make_unique<FakeWindow>(ClientSize{request.width, request.height},
                                               request.position.value_or(WindowPosition{40, 30}), request.visible);
    created.push_back(window.get());
    return Result<std::unique_ptr<WebWindow>>(std::unique_ptr<WebWindow>(std::move(window)));
  }
  std::vector<ScreenRect> monitors() const override { return {ScreenRect{0, 0, 1920, 1080}}; }
  std::string runtime_version() const override { return "WebKitGTK 2.44.0"; }
  std::optional<std::string> sandbox_failure() const override { return std::nullopt; }

  std::vector<WindowParams> requests;  // every window asked for, in order
  std::vector<FakeWindow*> created;    // owned by the state
  bool fail = false;
};

class FakeTray : public TrayControl {
 public:
  struct Update {
    std::string setting;
    std::string code;
    std::string tip;
  };
  void update(const std::string& language_setting, const std::string& language_code, const std::string& tip) override {
    updates.push_back({language_setting, language_code, tip});
  }
  void remove() override { ++removals; }

  std::vector<Update> updates;
  int removals = 0;
};

// A loopback port nobody listens on right now.
inline std::uint16_t free_loopback_port() {
  // Binding to port 0 makes the system pick an unused port, and getsockname reads back which one.
  // Closing the socket releases it, so the number is not reserved. If either call fails, 0 is
  // returned.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether a listening socket could take the port on every address now.
inline bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without address reuse, connections left over from a server just stopped could make the port
  // look taken. A socket still listening on it makes the bind fail all the same.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// Undoes make_unwritable however the test ends.
class UnwritableDir {
 public:
  // The destructor restores the directory only if making it unwritable reported success; active()
  // tells a test whether that happened. Copying is disabled so that the undo runs once.
  explicit UnwritableDir(std::filesystem::path dir) : dir_(std::move(dir)), active_(make_unwritable(dir_)) {}
  ~UnwritableDir() {
    if (active_) make_writable(dir_);
  }
  UnwritableDir(const UnwritableDir&) = delete;
  UnwritableDir& operator=(const UnwritableDir&) = delete;
  bool active() const { return active_; }

 private:
  // Must stay declared before active_: members are initialized in declaration order, and active_
  // is computed from dir_ after the constructor's argument has been moved from.
  std::filesystem::path dir_;
  bool active_;
};

// An application state with a fake main window, a fake factory and tray,
// a settings file in a fresh directory, a clock the test moves, and
// recording system services. The language is English.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "en_US.UTF-8", 1);

    state_.settings_path = dir_ / "config.json";
    state_.settings() = AppConfig::defaults();
    state_.settings().language = "en-US";
    state_.log.replace(log_initial_text(UiLanguage::EnUs));
    state_.foreground_line = std::string(foreground_detecting_text(UiLanguage::EnUs));

    auto [event_sender, event_receiver] = AppEventChannel::create();
    state_.events = std::move(event_receiver);
    state_.service.options.events = event_sender;
    events_ = event_sender;
    auto [tray_sender, tray_receiver] = TrayCommandChannel::create();
    state_.tray_commands = std::move(tray_receiver);
    tray_commands_ = tray_sender;

    state_.service.options.access_key = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";
    state_.service.options.page_override_dir = dir_.path();
    state_.service.pick_address = [] { return 0x7F000001u; };  // 127.0.0.1

    state_.factory = &factory_;
    auto tray = std::make_unique<FakeTray>();
    tray_ = tray.get();
    state_.tray = std::move(tray);

    auto main = std::make_unique<FakeWindow>();
    main_ = main.get();
    state_.slot(WindowKind::Main).window = std::move(main);

    now_ = Clock::time_point{} + std::chrono::hours(1);
    state_.clock = [this] { return now_; };
    state_.last_foreground_scan = now_;

    state_.services.open_url = [this](std::string_view url) -> Result<void> {
      opened_urls_.emplace_back(url);
      return success();
    };
    state_.services.open_local_page = [this](std::string_view file_name, std::string_view html) -> Result<void> {
      opened_pages_.emplace_back(file_name, html);
      if (!open_local_page_error_.empty()) return Error(open_local_page_error_);
      return success();
    };
    state_.services.open_program_directory = [this]() -> Result<void> {
      ++program_directory_opens_;
      return open_program_directory_result_;
    };
    state_.services.is_auto_start_enabled = [this] { return auto_start_; };
    state_.services.set_auto_start = [this](bool enabled) -> Result<void> {
      auto_start_calls_.push_back(enabled);
      if (!set_auto_start_error_.empty()) return Error(set_auto_start_error_);
      auto_start_ = enabled;
      return success();
    };
    state_.services.describe_foreground = [this] {
      ++foreground_queries_;
      return "[window " + std::to_string(foreground_queries_) + "]";
    };
  }

  // Runs before the members are destroyed, so the service stops while the state and the objects
  // its callbacks capture still exist.
  void TearDown() override { stop_web_service(state_); }

  void command(WindowKind from, std::string_view text) { handle_desktop_command(state_, from, text); }

  // Opens the settings window the way the main page does.
  FakeWindow* open_settings() {
    command(WindowKind::Main, R"({"cmd":"open_settings","payload":{}})");
    // The state owns the window. A missing window is reported but does not stop the test, so null
    // can reach the caller.
    auto* window = dynamic_cast<FakeWindow*>(state_.window(WindowKind::Settings));
    EXPECT_NE(window, nullptr);
    EXPECT_TRUE(state_.settings_shown);
    return window;
  }

  // Only changes what the clock reports; no loop procedure runs because of it.
  void advance(std::chrono::milliseconds step) { now_ += step; }

  // The log line of a host message in English.
  static std::string line(MessageKey key, std::string_view detail = {}) {
    return std::string(host_message(UiLanguage::EnUs, key)) + std::string(detail) + "\n";
  }

  // The log text after the initial placeholder.
  std::string log_after_start() const {
    const auto initial = log_initial_text(UiLanguage::EnUs);
    const auto& log = state_.log.text();
    // Returns a marker holding the whole log instead of failing, so the caller's comparison fails
    // and prints what the log really was.
    if (!log.starts_with(initial)) return "<log lost its start: " + log + ">";
    return log.substr(initial.size());
  }

  // Reads the file afresh on each call, so it shows what was saved and not the settings held in
  // memory.
  AppConfig disk() const { return load_config(state_.settings_path); }
  void write_disk(const AppConfig& config) { ASSERT_TRUE(save_config(state_.settings_path, config).ok()); }

  // Declared before the state, so the directory is created first and destroyed after it.
  TempDir dir_;
  AppState state_;
  FakeFactory factory_;
  FakeTray* tray_ = nullptr;
  FakeWindow* main_ = nullptr;
  EventSender events_;
  TrayCommandChannel::Sender tray_commands_;
  Clock::time_point now_;

  std::vector<std::string> opened_urls_;
  std::vector<std::pair<std::string, std::string>> opened_pages_;  // file name, HTML
  // Empty means the call succeeds; any other text becomes the error it returns. The auto-start
  // error below works the same way.
  std::string open_local_page_error_;
  int program_directory_opens_ = 0;
  Result<void> open_program_directory_result_ = success();
  bool auto_start_ = false;
  std::vector<bool> auto_start_calls_;
  std::string set_auto_start_error_;
  int foreground_queries_ = 0;
};

}  // namespace quillbox::testing
