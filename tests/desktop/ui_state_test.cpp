// The UI state the host pushes to the main and settings pages.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "build_info/build_info.hpp"
#include "core/assets.hpp"
#include "core/base64.hpp"
#include "fake_desktop.hpp"

namespace quillbox {
namespace {

using testing::DesktopTest;
using testing::FakeWindow;
using testing::free_loopback_port;
using testing::kResetSettingsScript;
using testing::kSetHomeBackgroundPrefix;
using testing::kSetStatePrefix;
using testing::kUpdateStatePrefix;
using testing::write_text;

using UiStateTest = DesktopTest;

// Fills the state by hand, pushes it once and reads the result back through the fake main window,
// so the checks cover what the page receives. The values set here are chosen to be recognisable in
// the script; what is left alone, such as the stopped service, is checked at its starting value.
TEST_F(UiStateTest, TheScriptCarriesEveryMemberInOrder) {
  auto_start_ = true;
  // The address is set while the service stays stopped. The url and qrSvg members follow this
  // string alone and do not wait for serviceRunning, which is still expected to be false below.
  state_.service.server_url = "http://127.0.0.1:9999/#k=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";
  // Newlines and quotes are here on purpose: they must be escaped inside the script, which may
  // hold no raw newline, and must still read back unchanged as logText.
  state_.log.replace("line one\nline \"two\"\n");
  state_.foreground_line = "[window 0x2A | app | cls | title]";
  state_.protection_locked = false;
  state_.update_installing = true;
  push_ui_state(state_);

  const auto scripts = main_->scripts_with(kSetStatePrefix);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0].ends_with(");"));
  EXPECT_EQ(scripts[0].find('\n'), std::string::npos) << "compact JSON";
  const Json state = main_->last_state();
  ASSERT_TRUE(state.is_object());

  // The expected list is not alphabetical, so this comparison also relies on Json keeping members
  // in the order they were written. A new, renamed or moved member fails here until the list is
  // changed with it.
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  const std::vector<std::string> expected_keys = {"appTitle",
                                                  "config",
                                                  "defaults",
                                                  "autoStart",
                                                  "url",
                                                  "qrSvg",
                                                  "serviceRunning",
                                                  "connectionCount",
                                                  "statusMessage",
                                                  "logText",
                                                  "protectionLocked",
                                                  "foregroundWindow",
                                                  "themeColors",
                                                  "logoDataUri",
                                                  "languageMode",
                                                  "language",
                                                  "htmlLang",
                                                  "languageOptions",
                                                  "uiText",
                                                  "fixLanGuideUrl",
                                                  "currentVersion",
                                                  "updateBaseUrl",
                                                  "updateInfoUrl",
                                                  "updateCheckIntervalDays",
                                                  "packageManaged",
                                                  "availableUpdateVersion",
                                                  "updateActionPending",
                                                  "updateInstalling",
                                                  "manualUpdateChecking"};
  EXPECT_EQ(keys, expected_keys);

  EXPECT_EQ(state["appTitle"], "Quillbox");
  EXPECT_EQ(state["config"], state_.settings().to_json());
  // The defaults member is not a plain set of defaults: its Language repeats the setting in use.
  // DefaultsCarryTheCurrentLanguageAndItsShortcutPad checks the rest of it.
  EXPECT_EQ(state["defaults"]["Language"], "en-US") << "the current Language value";
  EXPECT_EQ(state["autoStart"], true);
  EXPECT_EQ(state["url"], state_.service.server_url);
  EXPECT_TRUE(state["qrSvg"].get<std::string>().starts_with("<svg")) << state["qrSvg"];
  EXPECT_EQ(state["serviceRunning"], false);
  EXPECT_EQ(state["connectionCount"], 0);
  EXPECT_EQ(state["statusMessage"], std::string(status_stopped_text(UiLanguage::EnUs)));
  EXPECT_EQ(state["logText"], "line one\nline \"two\"\n");
  EXPECT_EQ(state["protectionLocked"], false);
  EXPECT_EQ(state["foregroundWindow"], "[window 0x2A | app | cls | title]");

  const auto& colors = state["themeColors"];
  // The palette is one flat list, ten colors to a row, so a cell is found at row * 10 + column.
  // The 120 entries make twelve rows, and index 119 is row 11, column 9.
  ASSERT_EQ(colors.size(), 120u);
  const std::vector<std::string> row0 = {"#FFFFFF", "#EDB9B9", "#FFEDB9", "#FFFFB9", "#E1F2CF",
                                         "#B9E9CF", "#B9E9FA", "#B9D8ED", "#D8C6E5", "#858585"};
  for (std::size_t i = 0; i < row0.size(); ++i) EXPECT_EQ(colors[i], row0[i]) << "column " << i;
  EXPECT_EQ(colors[119], "#000000");
  // Row 6, column 1 is 6 * 10 + 1 = 61. A palette built column by column would have the right size
  // but fail here.
  EXPECT_EQ(colors[60 + 1], "#C00000") << "row 6 holds the base colors";

  const auto logo = state["logoDataUri"].get<std::string>();
  const std::string logo_prefix = "data:image/x-icon;base64,";
  ASSERT_TRUE(logo.starts_with(logo_prefix));
  // The logo is compared with the embedded icon encoded afresh, so a new icon needs no change to
  // this test. The check for a value must come before the icon is dereferenced.
  const auto icon = embedded_asset("icon/quillbox.ico");
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(logo.substr(logo_prefix.size()), base64_encode(*icon));

  EXPECT_EQ(state["languageMode"], "en-US");
  EXPECT_EQ(state["language"], "en-US");
  EXPECT_EQ(state["htmlLang"], "en");
  // The order of the options is fixed too: index 0 is zh-CN and index 2 is en-US, whose whole
  // object is compared so that an extra or missing member shows.
  ASSERT_EQ(state["languageOptions"].size(), 10u);
  EXPECT_EQ(state["languageOptions"][0]["mode"], "zh-CN");
  EXPECT_EQ(state["languageOptions"][2], Json::parse(R"({"mode":"en-US","label":"English","htmlLang":"en"})"));
  EXPECT_EQ(state["uiText"]["settingsTitle"], lookup_text(UiLanguage::EnUs, "settingsTitle"));
  EXPECT_EQ(state["fixLanGuideUrl"], "") << "a stopped service serves no guide";
  EXPECT_EQ(state["currentVersion"], std::string(build_info::kVersion));
  EXPECT_EQ(state["updateBaseUrl"], std::string(build_info::kSiteBaseUrl));
  EXPECT_EQ(state["updateInfoUrl"], std::string(build_info::kUpdateBaseUrl));
  EXPECT_EQ(state["updateCheckIntervalDays"], 7);
  EXPECT_EQ(state["packageManaged"], false) << "a program run from its build is portable";
  // Without an offer the member is present and null, neither left out nor an empty string. The key
  // list above already requires it to be there.
  EXPECT_TRUE(state["availableUpdateVersion"].is_null());
  EXPECT_EQ(state["updateActionPending"], false);
  EXPECT_EQ(state["updateInstalling"], true);
  EXPECT_EQ(state["manualUpdateChecking"], false);
}

// Each case puts the state back to a common start, makes one change, pushes and looks at one
// member. The pushes go to the same page, so last_state has to give the state as it stands after
// partial updates as well.
TEST_F(UiStateTest, ValuesFollowTheState) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> change;
    const char* member;
    // Held as Json so that one table can expect strings, numbers and booleans.
    Json expected;
  };
  const Case cases[] = {
      {"no address", [](AppState& s) { s.service.server_url.clear(); }, "qrSvg", ""},
      {"running",
       [](AppState& s) {
         s.service.service_running = true;
         s.service.connection_count = 2;
       },
       "statusMessage", format_running_status(UiLanguage::EnUs, 2)},
      {"running count",
       [](AppState& s) {
         s.service.service_running = true;
         s.service.connection_count = 2;
       },
       "connectionCount", 2},
      {"receiving beats running",
       [](AppState& s) {
         // Both conditions for a status text hold at once here, which is the point: with the
         // service running and fresh input, the receiving text wins over the running one.
         s.service.service_running = true;
         // The stamp comes from the state's own clock, so the input still counts as recent at the
         // push that follows.
         s.input_activity = s.now();
       },
       "statusMessage", std::string(status_receiving_text(UiLanguage::EnUs))},
      {"offer",
       [](AppState& s) {
         // Just the version reaches the member under test, so the other fields of the offer stay
         // empty.
         s.offer = AvailableUpdateInfo{"1.40", {}, {}, {}, {}};
       },
       "availableUpdateVersion", "1.40"},
      {"system language",
       [](AppState& s) {
         // With System the language comes from the environment, so de_DE.UTF-8 has to arrive as
         // de-DE. The next two cases use the same setup to show that languageMode stays System
         // while htmlLang becomes de.
         s.settings().language = "System";
         ::setenv("LANG", "de_DE.UTF-8", 1);
       },
       "language", "de-DE"},
      {"system language mode",
       [](AppState& s) {
         s.settings().language = "System";
         ::setenv("LANG", "de_DE.UTF-8", 1);
       },
       "languageMode", "System"},
      {"system language defaults",
       [](AppState& s) {
         s.settings().language = "System";
         ::setenv("LANG", "de_DE.UTF-8", 1);
       },
       "htmlLang", "de"},
      {"stored language", [](AppState& s) { s.settings().language = "fr-FR"; }, "language", "fr-FR"},
      {"installed", [](AppState& s) { s.package_managed = true; }, "packageManaged", true},
      {"portable", [](AppState& s) { s.package_managed = false; }, "packageManaged", false},
  };
  for (const auto& c : cases) {
    ::setenv("LANG", "en_US.UTF-8", 1);
    // Undoes what an earlier case may have changed. LANG belongs to the whole process, not to the
    // fixture, so it is set back at the start of each round and once more after the loop. A case
    // that changes a further field needs a reset here.
    state_.settings().language = "en-US";
    state_.service.server_url.clear();
    state_.service.service_running = false;
    state_.service.connection_count = 0;
    state_.input_activity.reset();
    state_.offer.reset();
    state_.package_managed = false;
    c.change(state_);
    push_ui_state(state_);
    EXPECT_EQ(main_->last_state()[c.member], c.expected) << c.name;
  }
  ::setenv("LANG", "en_US.UTF-8", 1);
  state_.service.service_running = false;
}

TEST_F(UiStateTest, SiteLinksFollowTheSiteAndAreEmptyWithoutOne) {
  struct Case {
    const char* base;
    const char* language;
  };
  // The third and fourth rows differ in language alone, and the expected address stays the same.
  // The path /q must come through as given, with nothing added or cut.
  const Case cases[] = {
      {"https://example.org", "en-US"}, {"", "en-US"}, {"http://192.0.2.7/q", "en-US"},
      {"http://192.0.2.7/q", "zh-TW"},  {"", "zh-TW"},
  };
  for (const auto& c : cases) {
    state_.site_base_url = c.base;
    state_.settings().language = c.language;
    push_ui_state(state_);
    const Json state = main_->last_state();
    EXPECT_EQ(state["updateBaseUrl"], c.base) << c.base << " " << c.language;
    // No service is started in this test, so the guide link stays empty even when a site is set.
    EXPECT_EQ(state["fixLanGuideUrl"], "") << "the guide is the program's own, not the site's";
  }
}

// The update address is a build setting of its own: a site without one
// names no update page, and one without a site still names its own.
TEST_F(UiStateTest, UpdateInfoUrlIsTheUpdateBaseUrlNotTheSite) {
  struct Case {
    const char* site;
    const char* update_base;
  };
  // The four pairings of set and empty show a value borrowed from the other field: with a site but
  // no update address, updateInfoUrl must be empty and not a path below the site.
  const Case cases[] = {
      {"https://example.org", ""},
      {"", "https://updates.example.net/q/update/"},
      {"https://example.org", "https://updates.example.net/q/update/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    state_.site_base_url = c.site;
    state_.update_info_url = c.update_base;
    push_ui_state(state_);
    const Json state = main_->last_state();
    EXPECT_EQ(state["updateInfoUrl"], c.update_base) << c.site << " " << c.update_base;
    EXPECT_EQ(state["updateBaseUrl"], c.site) << c.site << " " << c.update_base;
  }
}

// In this order, so that the cached link must follow the service, its port
// and the language.
TEST_F(UiStateTest, GuideLinkNamesTheRunningServiceOnLoopback) {
  struct Case {
    bool running;
    const char* language;
  };
  // From the first row to the second just the service stops. The third starts it again in another
  // language, and the fourth keeps that language but restarts the service on a newly requested
  // port, so a link cached by language alone could be stale.
  const Case cases[] = {{true, "en-US"}, {false, "en-US"}, {true, "ko-KR"}, {true, "ko-KR"}, {false, "ko-KR"}};
  for (const auto& c : cases) {
    state_.settings().language = c.language;
    // Stopped in each round, even before another start, so that the new port is set while no
    // service runs. The port must be in the settings before start_web_service, because the
    // expected link is built from that setting.
    stop_web_service(state_);
    if (c.running) {
      state_.settings().port = free_loopback_port();
      ASSERT_TRUE(start_web_service(state_).ok());
    }
    push_ui_state(state_);
    const std::string expected =
        c.running ? "http://127.0.0.1:" + std::to_string(state_.settings().port) + "/help/lan?lang=" + c.language : "";
    EXPECT_EQ(main_->last_state()["fixLanGuideUrl"], expected) << c.language << " " << c.running;
  }
}

TEST_F(UiStateTest, DefaultsCarryTheCurrentLanguageAndItsShortcutPad) {
  ::setenv("LANG", "de_DE.UTF-8", 1);
  state_.settings().language = "System";
  push_ui_state(state_);
  ::setenv("LANG", "en_US.UTF-8", 1);
  const auto defaults = main_->last_state()["defaults"];
  EXPECT_EQ(defaults["Language"], "System");
  // Built in the same three parts as the pushed defaults: the defaults for German, the stored mode
  // System in place of a language, and the shortcut pad named in German.
  auto expected = AppConfig::defaults(UiLanguage::DeDe);
  expected.language = "System";
  expected.shortcut_pad_slots = default_shortcut_pad(UiLanguage::DeDe);
  EXPECT_EQ(defaults, expected.to_json());
  // Guards the comparison above: if the German and English pads were equal, a pad in the wrong
  // language would pass unnoticed.
  EXPECT_NE(defaults["ShortcutPadSlots"], AppConfig::defaults(UiLanguage::EnUs).to_json()["ShortcutPadSlots"])
      << "the pad is named in the effective language";
}

// Counts scripts by their prefix to tell a whole state from an update. The first push sends the
// whole state and the background; the second push and the tick find nothing new and send neither.
TEST_F(UiStateTest, TheMainPageGetsTheWholeStateOnceThenWhatChanged) {
  push_ui_state(state_);
  push_ui_state(state_);
  run_tick(state_);
  EXPECT_EQ(main_->count(kSetStatePrefix), 1u);
  EXPECT_EQ(main_->count(kUpdateStatePrefix), 0u) << "nothing changed";
  EXPECT_EQ(main_->count(kSetHomeBackgroundPrefix), 1u);

  state_.protection_locked = false;
  // Text added at the end of the log travels as logAppend, not as a new logText. Together with the
  // lock change it makes one update, and the repeated push after it adds none.
  state_.log.mirror_input("typed", 0);
  push_ui_state(state_);
  push_ui_state(state_);
  EXPECT_EQ(main_->count(kSetStatePrefix), 1u);
  EXPECT_EQ(main_->count(kUpdateStatePrefix), 1u);
  EXPECT_EQ(main_->last_argument(kUpdateStatePrefix), Json::parse(R"({"logAppend":"typed","protectionLocked":false})"));
  EXPECT_EQ(main_->count(kSetHomeBackgroundPrefix), 1u) << "the background did not change";

  // A page that reloads says so, and a new language changes most texts:
  // either way the whole state goes again.
  command(WindowKind::Main, R"({"cmd":"ready","payload":{}})");
  EXPECT_EQ(main_->count(kSetStatePrefix), 2u);
  command(WindowKind::Main, R"({"cmd":"set_language","payload":{"language":"de-DE"}})");
  EXPECT_EQ(main_->count(kSetStatePrefix), 3u);
  EXPECT_EQ(main_->last_state()["language"], "de-DE");
  // The count of updates has not moved, so the reload and the language change sent the whole state
  // instead of an update, not in addition to one.
  EXPECT_EQ(main_->count(kUpdateStatePrefix), 1u);
}

// What the page holds after the updates is the state the host would send
// whole, whatever changed in between.
TEST_F(UiStateTest, UpdatesBringThePageToTheWholeState) {
  // The steps build on each other and nothing is reset between them, so each update starts from
  // what the page held after the previous step.
  struct Step {
    const char* name;
    std::function<void(AppState&)> change;
  };
  const Step steps[] = {
      {"typing", [](AppState& s) { s.log.mirror_input("héllo 😀", 0); }},
      {"deleting", [](AppState& s) { s.log.mirror_input("", 3); }},
      {"a log line and a status",
       [](AppState& s) {
         s.log.append_line("Error: x");
         // Changes the status in the same push as the log line, so one update has to carry both.
         s.input_activity = s.now();
       }},
      {"the service",
       [](AppState& s) {
         s.service.service_running = true;
         s.service.connection_count = 3;
         s.service.server_url = "http://127.0.0.1:9999/#k=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";
       }},
      {"a settings change", [](AppState& s) { s.settings().show_status_bar = !s.settings().show_status_bar; }},
      {"an offer",
       [](AppState& s) {
         s.offer = AvailableUpdateInfo{"1.40", {}, {}, {}, {}};
       }},
      {"a flood of lines cuts the log",
       [](AppState& s) {
         // 300 lines of 999 characters are 299,700 characters, enough for the log to drop its
         // beginning. The page's copy can then no longer be brought up to date by appending alone,
         // and the next step types into the shortened log.
         for (int i = 0; i < 300; ++i) s.log.append_line(std::string(999, 'f'));
       }},
      {"typing after the cut", [](AppState& s) { s.log.mirror_input("中文", 1); }},
      {"clearing", [](AppState& s) { s.log.replace(log_cleared_text(UiLanguage::EnUs)); }},
      {"the foreground window", [](AppState& s) { s.foreground_line = "[window 0x2A | app | cls | title]"; }},
  };
  push_ui_state(state_);
  for (const auto& step : steps) {
    step.change(state_);
    push_ui_state(state_);
    // The left side is what the page has after applying the updates, the right side a whole state
    // built afresh. A member that changes but is missing from the update differs here.
    EXPECT_EQ(main_->last_state(), Json::parse(build_ui_state(state_))) << step.name;
  }
  // Without this count the comparison above could pass trivially, by sending the whole state at
  // each step.
  EXPECT_EQ(main_->count(kSetStatePrefix), 1u);
}

// Typing into a full log sends the typed text, not the log: what a tick
// costs the page does not grow with the log.
TEST_F(UiStateTest, ATickWhileTypingSendsOnlyTheTypedText) {
  // 115 lines of 999 characters give 114,885 characters of log, which is why the whole state must
  // exceed 100,000 bytes below. That check proves the log is large before the small updates are
  // measured.
  for (int i = 0; i < 115; ++i) state_.log.append_line(std::string(999, 'l'));
  state_.service.server_url = "http://127.0.0.1:9999/#k=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";
  push_ui_state(state_);
  ASSERT_GT(main_->scripts.back().size(), 100'000u);

  // The first input may change more than the log, such as the status. Its tick runs before the
  // count is taken, so those changes are not part of the measured updates.
  events_.send(app_event::InputReceived{"abc", 0});
  run_tick(state_);
  const auto sent = main_->scripts.size();
  for (int i = 0; i < 10; ++i) {
    events_.send(app_event::InputReceived{"abc", 0});
    // Ten rounds of 200 ms cover two seconds of typing, in which no member but the log may change.
    advance(std::chrono::milliseconds(200));
    run_tick(state_);
  }
  ASSERT_EQ(main_->scripts.size(), sent + 10);
  for (std::size_t i = sent; i < main_->scripts.size(); ++i) {
    // The script is compared as exact text, so neither the full log nor an unchanged member can
    // slip in.
    EXPECT_EQ(main_->scripts[i], R"(window.__QUILLBOX_UPDATE_STATE__({"logAppend":"abc"});)");
  }
}

TEST_F(UiStateTest, TheSettingsPageGetsTheStateOnlyWhileShown) {
  ASSERT_TRUE(create_settings_window(state_, false).ok());
  auto* settings = dynamic_cast<FakeWindow*>(state_.window(WindowKind::Settings));
  ASSERT_NE(settings, nullptr);
  ASSERT_EQ(factory_.requests.size(), 1u);
  EXPECT_FALSE(factory_.requests[0].visible);
  EXPECT_FALSE(state_.settings_shown);
  for (int i = 0; i < 3; ++i) {
    // The log changes before each push so that there is something to send. The main page gets
    // three pushes, one whole state and two updates, while the hidden settings page gets none.
    state_.log.mirror_input("x", 0);
    push_ui_state(state_);
  }
  EXPECT_TRUE(settings->scripts.empty()) << "a settings window never opened gets nothing";
  EXPECT_EQ(main_->state_pushes(), 3u);

  // The first open resets the page and pushes the full state.
  handle_desktop_command(state_, WindowKind::Main, R"({"cmd":"open_settings","payload":{}})");
  ASSERT_EQ(settings->scripts.size(), 2u);
  // The reset has to come before the state, and the state must be whole, since this page has been
  // sent nothing so far.
  EXPECT_EQ(settings->scripts[0], kResetSettingsScript);
  EXPECT_EQ(settings->last_state(), main_->last_state());
  push_ui_state(state_);
  EXPECT_EQ(settings->count(kSetStatePrefix), 1u);

  // A reset alone makes the next push send the unchanged state again.
  reset_settings_page(state_);
  EXPECT_EQ(settings->scripts.back(), kResetSettingsScript);
  push_ui_state(state_);
  EXPECT_EQ(settings->count(kSetStatePrefix), 2u);
  EXPECT_EQ(main_->count(kSetStatePrefix), 1u) << "the main page was not reset";

  // Closed, it gets nothing more.
  handle_desktop_command(state_, WindowKind::Settings, R"({"cmd":"cancel_settings","payload":{}})");
  EXPECT_FALSE(state_.settings_shown);
  const auto settings_scripts = settings->scripts.size();
  state_.log.mirror_input("y", 0);
  push_ui_state(state_);
  EXPECT_EQ(settings->scripts.size(), settings_scripts);
  EXPECT_EQ(main_->last_state()["logText"], state_.log.text());

  // Without a settings window a reset is harmless.
  state_.slot(WindowKind::Settings).window.reset();
  reset_settings_page(state_);
}

TEST_F(UiStateTest, FocusPushesTheStateOfTheMainAndSettingsPages) {
  push_ui_state(state_);
  // An unchanged state sends nothing, so the log is changed before each event; otherwise a focus
  // event that pushes could not be told from one that does not.
  state_.log.mirror_input("changed", 0);
  handle_window_event(state_, WindowKind::Main, WindowEventKind::FocusGained);
  EXPECT_EQ(main_->state_pushes(), 2u);
  state_.log.mirror_input("again", 0);
  // No settings window is open in this test, yet its focus event still brings the main page up to
  // date.
  handle_window_event(state_, WindowKind::Settings, WindowEventKind::FocusGained);
  EXPECT_EQ(main_->state_pushes(), 3u);
  state_.log.mirror_input("more", 0);
  // There is an unsent log change at this point, so a push would show in the count. It stays at
  // three.
  handle_window_event(state_, WindowKind::Main, WindowEventKind::Moved);
  EXPECT_EQ(main_->state_pushes(), 3u) << "other window events push nothing";
}

}  // namespace
}  // namespace quillbox
