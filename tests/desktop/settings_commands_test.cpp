// The settings commands: opening the settings window, choosing a background,
// saving the settings and switching the language.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "fake_desktop.hpp"

namespace quillbox {
namespace {

using testing::DesktopTest;
using testing::FakeWindow;
using testing::free_loopback_port;
using testing::kResetSettingsScript;
using testing::kSetHomeBackgroundPrefix;
using testing::kSetStatePrefix;
using testing::port_is_free;
using testing::read_text;
using testing::UnwritableDir;
using SettingsWindowTest = DesktopTest;

// The first open makes the window through the factory and runs two scripts in it. A later open
// must find that same window, so the number of factory requests stays at one.
TEST_F(SettingsWindowTest, OpenSettingsResetsThePageAndSecondOpenReusesTheWindow) {
  auto* settings = open_settings();
  ASSERT_NE(settings, nullptr);
  ASSERT_EQ(factory_.requests.size(), 1u);
  EXPECT_TRUE(factory_.requests[0].visible);
  EXPECT_EQ(factory_.requests[0].kind, WindowKind::Settings);
  // The order counts: the page is reset first and then given the full state. The other way round,
  // the reset would come after the values the page is meant to show.
  ASSERT_EQ(settings->scripts.size(), 2u);
  EXPECT_EQ(settings->scripts[0], kResetSettingsScript);
  EXPECT_TRUE(settings->scripts[1].starts_with(kSetStatePrefix));

  // Cancelling hides the window but does not drop it, which is what lets the next open reuse it.
  command(WindowKind::Settings, R"({"cmd":"cancel_settings","payload":{}})");
  EXPECT_FALSE(state_.settings_shown);
  EXPECT_FALSE(settings->visible);

  // Set by hand so that the second open has two things to undo, the hidden state left by the
  // cancel and the minimized state.
  settings->minimized = true;
  command(WindowKind::Main, R"({"cmd":"open_settings","payload":{}})");
  EXPECT_EQ(factory_.requests.size(), 1u) << "the existing window is shown again";
  EXPECT_TRUE(state_.settings_shown);
  EXPECT_TRUE(settings->visible);
  EXPECT_FALSE(settings->minimized);
  EXPECT_GE(settings->present_calls, 1);
  EXPECT_EQ(settings->scripts.back().substr(0, kSetStatePrefix.size()), kSetStatePrefix)
      << "the reset page gets the full state again";
}

// A failed creation must leave neither a window nor the shown flag behind. A leftover of either
// kind would make the next open believe there is a window to bring back.
TEST_F(SettingsWindowTest, SettingsWindowThatCannotBeMadeIsLogged) {
  factory_.fail = true;
  command(WindowKind::Main, R"({"cmd":"open_settings","payload":{}})");
  EXPECT_EQ(state_.window(WindowKind::Settings), nullptr);
  EXPECT_FALSE(state_.settings_shown);
  // The logged cause ends with the WebKitGTK runtime version, so the whole line is compared and
  // not just its prefix.
  EXPECT_EQ(log_after_start(), line(MessageKey::open_settings_failed_prefix,
                                    "failed to create settings window; WebKitGTK runtime: WebKitGTK 2.44.0"));
  factory_.fail = false;
  EXPECT_NE(open_settings(), nullptr) << "the next open tries again";
}

TEST_F(SettingsWindowTest, TheChosenBackgroundFileReachesTheSettingsPage) {
  auto* settings = open_settings();
  ASSERT_NE(settings, nullptr);
  // The fake picker captures this by reference and returns its current value, so each case sets it
  // before sending the command. An empty optional stands for a cancelled dialog.
  std::optional<std::filesystem::path> chosen;
  std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> dialogs;
  state_.services.pick_file = [&](const std::string& title, const std::string& filter,
                                  const std::vector<std::string>& extensions) {
    dialogs.emplace_back(title, filter, extensions);
    return chosen;
  };
  const std::string prefix = "window.__QUILLBOX_SET_BACKGROUND_PATH__(";
  // Each pair is a picked path and the script argument expected for it. The verbatim prefix is
  // dropped, so \\?\C:\pics\a.png becomes C:\pics\a.png and \\?\UNC\server\share\b.jpg becomes
  // \\server\share\b.jpg. The result is then quoted as a JSON string, which doubles backslashes
  // and escapes quotes. The third path has no such prefix and shows the escaping alone.
  const std::pair<std::string, std::string> cases[] = {
      {R"(\\?\C:\pics\a.png)", R"("C:\\pics\\a.png")"},
      {R"(\\?\UNC\server\share\b.jpg)", R"("\\\\server\\share\\b.jpg")"},
      {"/home/user/Pictures/sky \"blue\".png", R"("/home/user/Pictures/sky \"blue\".png")"},
  };
  for (const auto& [path, argument] : cases) {
    chosen = std::filesystem::path(path);
    command(WindowKind::Settings, R"({"cmd":"browse_background","payload":{}})");
    // This has to be an ASSERT, because the next line calls back(), which is undefined on an empty
    // list.
    ASSERT_FALSE(settings->scripts_with(prefix).empty()) << path;
    EXPECT_EQ(settings->scripts_with(prefix).back(), prefix + argument + ");") << path;
  }
  ASSERT_FALSE(dialogs.empty());
  EXPECT_EQ(std::get<0>(dialogs[0]), "Choose a background image");
  EXPECT_EQ(std::get<1>(dialogs[0]), host_message(UiLanguage::EnUs, MessageKey::image_files));
  EXPECT_EQ(std::get<2>(dialogs[0]), (std::vector<std::string>{"png", "jpg", "jpeg", "bmp"}));

  // Cancelling the dialog does nothing, and nothing is saved either way.
  chosen.reset();
  // The cases above already left scripts with this prefix, so a cancelled dialog is recognised by
  // an unchanged count and not by an empty list.
  const auto before = settings->count(prefix);
  command(WindowKind::Settings, R"({"cmd":"browse_background","payload":{}})");
  EXPECT_EQ(settings->count(prefix), before);
  EXPECT_EQ(state_.settings().home_background_image_path, "");
  EXPECT_FALSE(std::filesystem::exists(state_.settings_path));
  EXPECT_EQ(log_after_start(), "");
}

// ---- save_settings ---------------------------------------------------------

class SaveSettingsTest : public DesktopTest {
 protected:
  // Prepares a file and an in-memory record that agree, so any difference seen after a save comes
  // from that save. Memory is filled by reading the file back, and the settings window is opened
  // last, on top of the finished settings.
  void SetUp() override {
    DesktopTest::SetUp();
    // What the file holds for the fields the page does not own.
    AppConfig on_disk = state_.settings();
    on_disk.custom_colors = {"#112233", "#445566"};
    on_disk.main_window_x = 10;
    on_disk.main_window_y = 20;
    on_disk.main_window_width = 900;
    on_disk.main_window_height = 1000;
    write_disk(on_disk);
    state_.settings() = disk();
    // A maximized main window records nothing, so its saved geometry stays.
    main_->normal = false;
    settings_ = open_settings();
  }

  // The page's working copy, with stale or made-up values where the page
  // is not the owner.
  Json page_config() const {
    // Starts from the settings in use, so a field not changed here, such as the port, reaches the
    // save unchanged. The values below differ from those on disk, which lets a test tell from the
    // saved number whose value won.
    AppConfig page = state_.settings();
    page.web_title = "Typed in the page";
    page.custom_colors = {"#ABCDEF"};
    page.main_window_x = 999;
    page.main_window_y = 998;
    page.main_window_width = 1500;
    page.main_window_height = 1400;
    page.settings_window_x = 5;
    page.settings_window_y = 6;
    page.settings_window_width = 1234;
    page.settings_window_height = 1111;
    page.updater_window_x = 42;
    page.updater_window_y = 43;
    return page.to_json();
  }

  // Sends the payload as the page would, as a JSON message through the command path. The payload
  // may be any JSON value, which the tests for malformed input rely on.
  void save(Json payload) {
    Json envelope = Json::object();
    envelope["cmd"] = "save_settings";
    envelope["payload"] = std::move(payload);
    command(WindowKind::Settings, to_compact_json(envelope));
  }

  // The config is wrapped unchecked, so an array or null can be passed to build a bad message.
  Json payload_with(Json config) {
    Json payload = Json::object();
    payload["config"] = std::move(config);
    return payload;
  }

  // Filled by SetUp with the result of open_settings(). Tests that read through it directly check
  // it for null first.
  FakeWindow* settings_ = nullptr;
};

// Follows one save that merges three sources: the page for ordinary fields and the updater
// geometry, the existing record for colors and main window geometry, and the live window for the
// settings geometry. For the main window's x the page sends 999 and 10 must survive; for the
// settings window's x the page sends 5 and the live 300 must win.
TEST_F(SaveSettingsTest, PageOwnsItsFieldsButNotColorsOrMainWindowGeometry) {
  ASSERT_NE(settings_, nullptr);
  // Worked out before the save, since the save rewrites the file it is read from. The saved record
  // holds normalized colors, so the two colors from SetUp are normalized here as well before they
  // are compared.
  const auto expected_colors = [&] {
    auto config = disk();
    config.normalize();
    return config.custom_colors;
  }();
  // Differs from the 1234 by 1111 at 5, 6 that page_config() sends, so the checks below show which
  // of the two was stored.
  settings_->size = {1000, 700};
  settings_->position = {300, 200};

  save(payload_with(page_config()));

  const auto saved = disk();
  EXPECT_EQ(saved.web_title, "Typed in the page");
  EXPECT_EQ(saved.custom_colors, expected_colors);
  EXPECT_EQ(saved.main_window_x, 10);
  EXPECT_EQ(saved.main_window_y, 20);
  EXPECT_EQ(saved.main_window_width, 900.0f);
  EXPECT_EQ(saved.main_window_height, 1000.0f);
  EXPECT_EQ(saved.settings_window_x, 300) << "the settings window's own geometry, not the page's";
  EXPECT_EQ(saved.settings_window_y, 200);
  EXPECT_EQ(saved.settings_window_width, 1000.0f);
  EXPECT_EQ(saved.settings_window_height, 700.0f);
  EXPECT_EQ(saved.updater_window_x, 42) << "the updater's geometry comes from the page";
  EXPECT_EQ(saved.updater_window_y, 43);
  // Compares whole records, so a field merged into the file but not into memory, or the reverse,
  // fails here even if no line above names it.
  EXPECT_EQ(state_.settings(), saved) << "the saved record becomes the settings in use";

  EXPECT_FALSE(state_.settings_shown);
  EXPECT_FALSE(settings_->visible);
  // The reset must be the last script the settings page receives. A state push after it would put
  // values back into a page that is now hidden.
  EXPECT_EQ(settings_->scripts.back(), testing::kResetSettingsScript);
  EXPECT_EQ(log_after_start(), "");
  EXPECT_EQ(main_->last_state()["config"]["WebTitle"], "Typed in the page");
  EXPECT_FALSE(tray_->updates.empty()) << "the tray is refreshed";
}

// The live position and size are unusable while the window is minimized, so the save has to fall
// back on the geometry recorded by the last window event.
TEST_F(SaveSettingsTest, AMinimizedSettingsWindowKeepsItsLastRecordedGeometry) {
  ASSERT_NE(settings_, nullptr);
  settings_->position = {300, 200};
  settings_->size = {1000, 700};
  // The event has to come while the window is still in its normal state and after position and
  // size are set, because this is the moment 300, 200 and 1000 by 700 are recorded.
  handle_window_event(state_, WindowKind::Settings, WindowEventKind::Moved);
  settings_->minimized = true;
  // Windows reports -32000, -32000 as the position of a minimized window. Storing that would put
  // the window off screen at the next start.
  settings_->position = {-32000, -32000};
  settings_->size = {0, 0};

  save(payload_with(page_config()));

  const auto saved = disk();
  EXPECT_EQ(saved.settings_window_x, 300);
  EXPECT_EQ(saved.settings_window_y, 200);
  EXPECT_EQ(saved.settings_window_width, 1000.0f);
  EXPECT_EQ(saved.settings_window_height, 700.0f);
}

// There is no conversion from other JSON types: the strings "true" and "false", the number 1, null
// and an absent member all leave auto start alone while the rest of the save goes through.
TEST_F(SaveSettingsTest, AutoStartIsWrittenOnlyForABoolean) {
  struct Case {
    const char* auto_start;  // JSON, or nullptr for no member
    std::vector<bool> calls;
    bool shown_afterwards;  // what the pages show as autoStart
  };
  // The cases build on one another, because the auto start state carries over. The first turns it
  // on, so the string "false" after it still shows true. The third turns it off, so the string
  // "true" and those that follow show false. Reordering the rows changes the expected last column.
  const Case cases[] = {
      {"true", {true}, true}, {R"("false")", {}, true}, {"false", {false}, false}, {R"("true")", {}, false},
      {"1", {}, false},       {"null", {}, false},      {nullptr, {}, false},
  };
  for (const auto& c : cases) {
    // Each round needs an empty call list and an open window, since the save in the round before
    // recorded its calls and closed the settings.
    auto_start_calls_.clear();
    settings_ = open_settings();
    auto payload = payload_with(page_config());
    // A null pointer leaves the member out altogether, which is a different case from the text
    // "null", which sends a JSON null.
    if (c.auto_start) payload["autoStart"] = Json::parse(c.auto_start);
    save(payload);
    EXPECT_EQ(auto_start_calls_, c.calls) << (c.auto_start ? c.auto_start : "absent");
    EXPECT_FALSE(state_.settings_shown) << "saved";
    EXPECT_EQ(main_->last_state()["autoStart"], c.shown_afterwards) << (c.auto_start ? c.auto_start : "absent");
  }
}

// Auto start is a side step of the save: its error goes to the log, while the file is still
// written and the window still closes.
TEST_F(SaveSettingsTest, AutoStartFailureIsLoggedAndTheSaveGoesOn) {
  set_auto_start_error_ = "cannot write the autostart entry";
  auto payload = payload_with(page_config());
  payload["autoStart"] = true;
  save(payload);
  EXPECT_EQ(log_after_start(), line(MessageKey::set_auto_start_failed_prefix, "cannot write the autostart entry"));
  EXPECT_EQ(disk().web_title, "Typed in the page");
  EXPECT_FALSE(state_.settings_shown);
}

// The log line carries the whole cause, down to the system's reason.
TEST_F(SaveSettingsTest, AutoStartFailureIsLoggedWithEveryCause) {
  // Replaces the fixture's service with one that fails with three nested errors. The expected line
  // joins them from the outermost to the innermost with a colon and a space.
  state_.services.set_auto_start = [](bool) -> Result<void> {
    return Error("failed to write the autostart entry",
                 Error("/home/u/.config/autostart/quillbox.desktop", Error("Read-only file system (os error 30)")));
  };
  auto payload = payload_with(page_config());
  payload["autoStart"] = true;
  save(payload);
  EXPECT_EQ(log_after_start(),
            line(MessageKey::set_auto_start_failed_prefix,
                 "failed to write the autostart entry: /home/u/.config/autostart/quillbox.desktop: Read-only file "
                 "system (os error 30)"));
}

// The record must be read in full before anything is acted on. Each bad payload has to leave the
// file, the settings in use and the open window as they were, and add one kind of log entry.
TEST_F(SaveSettingsTest, AConfigThatIsNotASettingsRecordSavesNothing) {
  const auto file_before = read_text(state_.settings_path);
  const auto settings_before = state_.settings();
  auto bad_rows = page_config();
  bad_rows["ShortcutPadRows"] = 300;
  auto bad_title = page_config();
  bad_title["WebTitle"] = 5;
  // Three of the payloads carry a valid autoStart of true next to a bad or absent config. Together
  // with the empty call list at the end they show that auto start is not applied ahead of reading
  // the config.
  Json no_config = Json::object();
  no_config["autoStart"] = true;
  Json null_config = payload_with(Json(nullptr));
  null_config["autoStart"] = true;
  auto wrong_rows = payload_with(bad_rows);
  wrong_rows["autoStart"] = true;
  const std::pair<const char*, Json> cases[] = {
      {"rows out of range", wrong_rows},
      {"title not a string", payload_with(bad_title)},
      {"config is an array", payload_with(Json::parse("[1]"))},
      {"config is null", null_config},
      {"no config member", no_config},
      {"payload is not an object", Json("config")},
  };
  const std::string prefix(host_message(UiLanguage::EnUs, MessageKey::config_parse_failed_prefix));
  for (const auto& [name, payload] : cases) {
    // The log grows from case to case, so only the text added by this save is examined.
    const auto before = state_.log.text();
    save(payload);
    const auto added = state_.log.text().substr(before.size());
    EXPECT_TRUE(added.starts_with(prefix)) << name << ": " << added;
    // Asks for more than one character after the prefix, so that a lone line break would not pass
    // for a cause.
    EXPECT_GT(added.size(), prefix.size() + 1) << name;
    EXPECT_EQ(read_text(state_.settings_path), file_before) << name;
    EXPECT_EQ(state_.settings(), settings_before) << name;
    EXPECT_TRUE(state_.settings_shown) << name << ": the settings window stays open";
    EXPECT_TRUE(settings_->visible) << name;
  }
  EXPECT_TRUE(auto_start_calls_.empty()) << "nothing is applied from a record that cannot be read";
}

TEST_F(SaveSettingsTest, AFailedSaveKeepsEverythingAsItWas) {
  const auto settings_before = state_.settings();
  const auto file_before = read_text(state_.settings_path);
  auto config = page_config();
  // The port has to differ from the one in use, or a failed save that still changed memory would
  // go unnoticed. If the current port is 9999, 9998 is taken.
  config["Port"] = settings_before.port == 9999 ? 9998 : 9999;
  {
    // The directory is locked for the length of this block, so the checks on the file run after
    // the lock is gone. The skip is needed because some accounts, such as root, can write despite
    // read-only permissions, and the save would then succeed.
    UnwritableDir locked(dir_.path());
    if (!locked.active()) GTEST_SKIP() << "this machine cannot make a directory read-only";
    save(payload_with(config));
  }
  const auto added = log_after_start();
  const std::string prefix(host_message(UiLanguage::EnUs, MessageKey::config_save_failed_prefix));
  EXPECT_TRUE(added.starts_with(prefix)) << added;
  EXPECT_GT(added.size(), prefix.size() + 1);
  // The failed save must be reported as a config failure and must not also log a failure to save
  // the main window position.
  EXPECT_EQ(added.find(host_message(UiLanguage::EnUs, MessageKey::main_position_save_failed_prefix)),
            std::string::npos);
  EXPECT_EQ(state_.settings(), settings_before);
  EXPECT_EQ(read_text(state_.settings_path), file_before);
  EXPECT_TRUE(state_.settings_shown);
  EXPECT_TRUE(settings_->visible);
  EXPECT_EQ(settings_->count(kResetSettingsScript), 1u) << "only the reset of the first open";
  EXPECT_EQ(main_->last_state()["config"]["WebTitle"], settings_before.web_title);
}

// A port change cannot be handed to a listening server, so the save has to end the old run and
// start another. The test checks both ports, the run id, the address shown, and then the late
// notice from the old run.
TEST_F(SaveSettingsTest, ANewPortRestartsARunningServiceThere) {
  state_.settings().port = free_loopback_port();
  ASSERT_TRUE(start_web_service(state_).ok());
  const auto old_port = state_.settings().port;
  const auto old_run = state_.service.web.run_id();
  // A port that is not free shows that the server really listens there; the running flag alone
  // would not prove it.
  EXPECT_FALSE(port_is_free(old_port));
  EXPECT_NE(state_.service.server_url.find("127.0.0.1:" + std::to_string(old_port) + "/"), std::string::npos)
      << state_.service.server_url;

  // The new port must differ from the old one, as a save with the same port keeps the current run.
  std::uint16_t new_port = free_loopback_port();
  while (new_port == old_port) new_port = free_loopback_port();
  auto config = page_config();
  config["Port"] = new_port;
  save(payload_with(config));

  EXPECT_EQ(log_after_start(), "");
  EXPECT_EQ(disk().port, new_port);
  EXPECT_EQ(state_.settings().port, new_port);
  ASSERT_TRUE(state_.service.web.has_run());
  EXPECT_NE(state_.service.web.run_id(), old_run);
  EXPECT_TRUE(state_.service.service_running);
  EXPECT_TRUE(port_is_free(old_port));
  EXPECT_FALSE(port_is_free(new_port));
  EXPECT_EQ(state_.service.server_url,
            "http://127.0.0.1:" + std::to_string(new_port) + "/#k=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE");
  EXPECT_EQ(main_->last_state()["url"], state_.service.server_url);

  // The old run's end notice arrives on the next tick and leaves the new run alone.
  bool old_run_reported = false;
  // Draining takes the events out of the queue, so each one is sent back after it is looked at.
  // Without that, the tick below would have no end notice to handle and the check after it would
  // prove nothing.
  for (auto& event : state_.events.drain()) {
    if (auto* stopped = std::get_if<app_event::WebServerStopped>(&event)) {
      // The run id is read before the event is moved away below.
      old_run_reported = old_run_reported || stopped->run_id == old_run;
    }
    events_.send(std::move(event));
  }
  EXPECT_TRUE(old_run_reported);
  // The tick now handles a stop notice carrying the old run's id. It must be matched against the
  // current run, or the service just started would be marked as stopped.
  run_tick(state_);
  EXPECT_TRUE(state_.service.service_running);
  EXPECT_EQ(main_->last_state()["serviceRunning"], true);
  EXPECT_EQ(main_->last_state()["statusMessage"], format_running_status(UiLanguage::EnUs, 0));
}

TEST_F(SaveSettingsTest, ANewPortIsOnlyStoredWhileTheServiceIsStopped) {
  const std::uint16_t new_port = free_loopback_port();
  auto config = page_config();
  config["Port"] = new_port;
  save(payload_with(config));
  EXPECT_EQ(disk().port, new_port);
  EXPECT_EQ(state_.settings().port, new_port);
  EXPECT_FALSE(state_.service.service_running);
  EXPECT_FALSE(state_.service.web.has_run());
  // Still free, so the save stored the port without opening a server on it.
  EXPECT_TRUE(port_is_free(new_port));
  EXPECT_EQ(log_after_start(), "");
}

TEST_F(SaveSettingsTest, ARunningServiceTakesNewSettingsAndPreviewsWithoutRestarting) {
  state_.settings().port = free_loopback_port();
  ASSERT_TRUE(start_web_service(state_).ok());
  // Kept for the whole test: changes are read through it, and comparing it with the current run
  // state later shows whether the service was restarted.
  const auto run = state_.service.web.run_state();
  const auto saved_rules = state_.settings().global_suppressed_chars;

  // A preview reaches the service only; the settings stay as saved.
  auto preview = page_config();
  preview["GlobalSuppressedChars"] = "!";
  // Sent along to show that a preview passes on the rule settings and not the title, which must
  // stay equal to the saved one in the run.
  preview["WebTitle"] = "not part of a preview";
  command(WindowKind::Settings,
          to_compact_json(Json{{"cmd", "preview_rules_update"}, {"payload", {{"config", preview}}}}));
  EXPECT_EQ(run->settings().global_suppressed_chars, "!");
  EXPECT_EQ(run->settings().web_title, state_.settings().web_title);
  EXPECT_EQ(state_.settings().global_suppressed_chars, saved_rules);
  // A malformed preview is ignored without a word.
  command(WindowKind::Settings, R"({"cmd":"preview_rules_update","payload":{"config":{"Rules":5}}})");
  // A preview that cannot be read does not clear the earlier one, so the exclamation mark stays in
  // force.
  EXPECT_EQ(run->settings().global_suppressed_chars, "!");
  EXPECT_EQ(log_after_start(), "");

  // Cancelling gives the service the saved settings back.
  command(WindowKind::Settings, R"({"cmd":"cancel_settings","payload":{}})");
  EXPECT_EQ(run->settings().global_suppressed_chars, saved_rules);

  // Saving with the same port hands the new settings to the same run.
  settings_ = open_settings();
  auto config = page_config();
  config["GlobalSuppressedChars"] = "?";
  save(payload_with(config));
  ASSERT_TRUE(state_.service.web.has_run());
  EXPECT_EQ(state_.service.web.run_state(), run) << "no restart";
  EXPECT_EQ(run->settings().web_title, "Typed in the page");
  EXPECT_EQ(run->settings().global_suppressed_chars, "?");
  EXPECT_EQ(log_after_start(), "");
}

// Covers the rule list and its switch, where the test above covers the suppressed characters. The
// preview must show in the run, leave the settings in use untouched, and be undone by a cancel.
TEST_F(SaveSettingsTest, PreviewedRulesReachTheRunningServiceUntilCancelled) {
  ReplacementRule saved_rule;
  saved_rule.trigger = "brb";
  saved_rule.replacement = "be right back";
  state_.settings().rules = {saved_rule};
  // Starts as false so that both the change to true by the preview and the return to false by the
  // cancel can be seen.
  state_.settings().use_client_side_rules = false;
  state_.settings().port = free_loopback_port();
  ASSERT_TRUE(start_web_service(state_).ok());
  const auto run = state_.service.web.run_state();

  // What the rules tab sends after a new rule is added and the list turned on.
  auto preview = page_config();
  preview["UseClientSideRules"] = true;
  // The new rule stands before the saved one and the order must be kept, so index 0 is "sig". Its
  // numeric Type of 1 has to arrive as Shortcut.
  preview["Rules"] =
      Json::array({Json{{"Trigger", "sig"}, {"Type", 1}, {"Replacement", "Ctrl+Shift+S"}}, to_json(saved_rule)});
  command(WindowKind::Settings,
          to_compact_json(Json{{"cmd", "preview_rules_update"}, {"payload", {{"config", preview}}}}));
  // Checked with ASSERT because the next lines index into the list.
  ASSERT_EQ(run->settings().rules.size(), 2u);
  EXPECT_EQ(run->settings().rules[0].trigger, "sig");
  EXPECT_EQ(run->settings().rules[0].type, ReplacementType::Shortcut);
  EXPECT_TRUE(run->settings().use_client_side_rules);
  EXPECT_EQ(state_.settings().rules, std::vector<ReplacementRule>{saved_rule}) << "nothing is saved by a preview";

  command(WindowKind::Settings, R"({"cmd":"cancel_settings","payload":{}})");
  EXPECT_EQ(run->settings().rules, std::vector<ReplacementRule>{saved_rule});
  EXPECT_FALSE(run->settings().use_client_side_rules);
  EXPECT_EQ(state_.service.web.run_state(), run) << "no restart";
  EXPECT_EQ(log_after_start(), "");
}

// ---- set_language ---------------------------------------------------------

class SetLanguageTest : public DesktopTest {
 protected:
  // Gives the file and memory different titles. If set_language wrote the whole in-memory record,
  // "Unsaved title" would land in the file; if it reloaded the file, the unsaved title would be
  // lost.
  void SetUp() override {
    DesktopTest::SetUp();
    AppConfig on_disk = state_.settings();
    on_disk.web_title = "Saved title";
    write_disk(on_disk);
    // The page's unsaved edits live only in memory here.
    state_.settings().web_title = "Unsaved title";
  }
};

TEST_F(SetLanguageTest, TheChosenModeIsNormalizedAndOnlyLanguageIsSaved) {
  struct Case {
    const char* payload;  // nullptr: no payload member
    const char* stored;
  };
  // The languageMode member wins over language, and it wins even when it is unusable: a 5 there
  // gives System and does not fall back to the valid "de-DE" beside it. Case and outer blanks are
  // forgiven, so "  JA-jp " is stored as "ja-JP". Unknown names, wrong types and a missing payload
  // end as System.
  const Case cases[] = {
      {R"({"language":"de-de"})", "de-DE"},
      {"{}", "System"},
      {nullptr, "System"},
      {R"({"languageMode":"fr-FR","language":"de-DE"})", "fr-FR"},
      {R"({"languageMode":"  JA-jp "})", "ja-JP"},
      {R"({"languageMode":5,"language":"de-DE"})", "System"},
      {R"({"language":true})", "System"},
      {R"({"language":"xx-YY"})", "System"},
      {R"({"languageMode":"system"})", "System"},
      {R"("de-DE")", "System"},
  };
  for (const auto& c : cases) {
    // Language and log are put back to English for each case, so no result depends on the language
    // chosen in the round before.
    state_.settings().language = "en-US";
    state_.log.replace(std::string(log_initial_text(UiLanguage::EnUs)));
    const std::string text = c.payload ? std::string(R"({"cmd":"set_language","payload":)") + c.payload + "}"
                                       : std::string(R"({"cmd":"set_language"})");
    command(WindowKind::Settings, text);
    const auto saved = disk();
    EXPECT_EQ(saved.language, c.stored) << text;
    EXPECT_EQ(state_.settings().language, c.stored) << text;
    EXPECT_EQ(saved.web_title, "Saved title") << text << ": only Language is written";
    EXPECT_EQ(state_.settings().web_title, "Unsaved title") << text << ": other settings stay as they were";
    EXPECT_EQ(main_->last_state()["languageMode"], c.stored) << text;
    // The log held the untouched English placeholder, so it must now be exactly the placeholder of
    // the chosen language. System is resolved to a real language first, as there is no text for
    // System itself.
    EXPECT_EQ(state_.log.text(), log_initial_text(resolve_language(c.stored))) << text << ": no log line";
  }
}

TEST_F(SetLanguageTest, PlaceholdersFollowTheLanguageAndOtherTextStays) {
  const auto en = UiLanguage::EnUs;
  const auto de = UiLanguage::DeDe;
  const std::string typed = "Hello from the phone";
  struct Case {
    const char* name;
    std::string log;
    std::string foreground;
    std::string expected_log;
    std::string expected_foreground;
  };
  // A placeholder is translated only when it makes up the whole text. In the last row the log
  // starts with the English placeholder but has typed text after it, so it stays English, while
  // the foreground line beside it is still translated.
  const Case cases[] = {
      {"initial texts", std::string(log_initial_text(en)), std::string(foreground_detecting_text(en)),
       std::string(log_initial_text(de)), std::string(foreground_detecting_text(de))},
      {"cleared log", std::string(log_cleared_text(en)), "[window 0x1 | x | y | z]", std::string(log_cleared_text(de)),
       "[window 0x1 | x | y | z]"},
      {"already in the new language", std::string(log_initial_text(de)), std::string(foreground_detecting_text(de)),
       std::string(log_initial_text(de)), std::string(foreground_detecting_text(de))},
      {"typed text", std::string(log_initial_text(en)) + typed, std::string(foreground_detecting_text(en)),
       std::string(log_initial_text(en)) + typed, std::string(foreground_detecting_text(de))},
  };
  // If the two languages shared a text, the cases below would pass without any translation taking
  // place.
  ASSERT_NE(log_initial_text(en), log_initial_text(de));
  ASSERT_NE(foreground_detecting_text(en), foreground_detecting_text(de));
  for (const auto& c : cases) {
    state_.settings().language = "en-US";
    state_.log.replace(c.log);
    state_.foreground_line = c.foreground;
    command(WindowKind::Settings, R"({"cmd":"set_language","payload":{"languageMode":"de-DE"}})");
    EXPECT_EQ(state_.log.text(), c.expected_log) << c.name;
    EXPECT_EQ(state_.foreground_line, c.expected_foreground) << c.name;
    // The page must receive the texts after translation, so the pushed state is compared as well
    // as the state in memory.
    const auto pushed = main_->last_state();
    EXPECT_EQ(pushed["language"], "de-DE") << c.name;
    EXPECT_EQ(pushed["logText"], c.expected_log) << c.name;
    EXPECT_EQ(pushed["statusMessage"], std::string(status_stopped_text(de))) << c.name;
  }
}

TEST_F(SetLanguageTest, WindowsAreRetitledTheTrayRefreshedAndPagesRerendered) {
  auto* settings = open_settings();
  ASSERT_NE(settings, nullptr);
  // Pushes once before counting, so the counts taken next include this push and the later checks
  // measure the language change alone.
  push_ui_state(state_);
  const auto main_pushes = main_->count(kSetStatePrefix);
  const auto settings_pushes = settings->count(kSetStatePrefix);

  command(WindowKind::Settings, R"({"cmd":"set_language","payload":{"language":"de-DE"}})");

  ASSERT_FALSE(main_->titles.empty());
  EXPECT_EQ(main_->titles.back(), main_window_title(UiLanguage::DeDe));
  EXPECT_TRUE(main_->titles.back().ends_with(" v1.33")) << main_->titles.back();
  ASSERT_FALSE(settings->titles.empty());
  EXPECT_EQ(settings->titles.back(), lookup_text(UiLanguage::DeDe, "settingsTitle"));
  // Guards the check above, which would prove nothing if the German and English titles were the
  // same.
  EXPECT_NE(settings->titles.back(), lookup_text(UiLanguage::EnUs, "settingsTitle"));
  ASSERT_FALSE(tray_->updates.empty());
  EXPECT_EQ(tray_->updates.back().setting, "de-DE");
  EXPECT_EQ(tray_->updates.back().code, "de-DE");
  // Exactly one push per window: the change must reach both pages without rendering them twice.
  EXPECT_EQ(main_->count(kSetStatePrefix), main_pushes + 1);
  EXPECT_EQ(settings->count(kSetStatePrefix), settings_pushes + 1);
  EXPECT_EQ(settings->last_state()["uiText"]["settingsTitle"], lookup_text(UiLanguage::DeDe, "settingsTitle"));

  // The tray's own language menu goes the same way.
  tray_commands_.send(tray_command::SetLanguage{"System"});
  // The tray command is queued by the send above and takes effect when the tick handles it, unlike
  // the page's command, whose results are checked without a tick.
  run_tick(state_);
  EXPECT_EQ(disk().language, "System");
  EXPECT_EQ(state_.settings().language, "System");
  // The tray gets two values: the setting as chosen, System, and the code it resolves to. In the
  // German case above the two were equal.
  EXPECT_EQ(tray_->updates.back().setting, "System");
  EXPECT_EQ(tray_->updates.back().code, "en-US") << "System resolves through LANG";
  EXPECT_EQ(main_->titles.back(), main_window_title(UiLanguage::EnUs));
}

// The file must be written before anything visible changes. When that fails, the language, the
// placeholder, the window titles and the tray all keep their earlier state and just the log gains
// a line.
TEST_F(SetLanguageTest, AFailedSaveChangesNothing) {
  const auto file_before = read_text(state_.settings_path);
  {
    UnwritableDir locked(dir_.path());
    if (!locked.active()) GTEST_SKIP() << "this machine cannot make a directory read-only";
    command(WindowKind::Settings, R"({"cmd":"set_language","payload":{"language":"de-DE"}})");
  }
  const auto added = log_after_start();
  const std::string prefix(host_message(UiLanguage::EnUs, MessageKey::config_save_failed_prefix));
  EXPECT_TRUE(added.starts_with(prefix)) << added;
  EXPECT_EQ(state_.settings().language, "en-US");
  EXPECT_EQ(read_text(state_.settings_path), file_before);
  EXPECT_EQ(state_.foreground_line, foreground_detecting_text(UiLanguage::EnUs));
  EXPECT_TRUE(main_->titles.empty());
  EXPECT_TRUE(tray_->updates.empty());
}

}  // namespace
}  // namespace quillbox
