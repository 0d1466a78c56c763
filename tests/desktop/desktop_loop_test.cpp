// The loop's duties: window geometry, the tick, worker events, tray
// commands and window events.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "fake_desktop.hpp"

namespace quillbox {
namespace {

using namespace std::chrono_literals;
using testing::DesktopTest;
using testing::FakeWindow;
using testing::free_loopback_port;
using testing::kResetSettingsScript;
using testing::kSetStatePrefix;
using testing::read_text;
using testing::UnwritableDir;

// ---- geometry --------------------------------------------------------------

using GeometryTest = DesktopTest;

// Size and place are recorded only while the window is neither minimized nor maximized, so the
// values saved later are always those of its normal state.
TEST_F(GeometryTest, OnlyANormalWindowIsRecorded) {
  struct Case {
    const char* name;
    bool minimized;
    bool normal;
    bool recorded;
  };
  const Case cases[] = {
      {"normal", false, true, true},
      {"minimized", true, true, false},
      {"maximized", false, false, false},
  };
  for (const auto& c : cases) {
    for (auto event : {WindowEventKind::Moved, WindowEventKind::Resized}) {
      // Clearing the record first matters because "changed" would otherwise still be set from the
      // previous event or case.
      state_.slot(WindowKind::Main).geometry = WindowGeometry{};
      main_->minimized = c.minimized;
      main_->normal = c.normal;
      main_->position = {321, 123};
      main_->size = {1000, 900};
      handle_window_event(state_, WindowKind::Main, event);
      const auto& geometry = state_.slot(WindowKind::Main).geometry;
      EXPECT_EQ(geometry.changed.has_value(), c.recorded) << c.name;
      if (c.recorded) {
        EXPECT_EQ(geometry.position, (WindowPosition{321, 123})) << c.name;
        EXPECT_EQ(geometry.width, 1000) << c.name;
        EXPECT_EQ(geometry.height, 900) << c.name;
        // The record carries the time of the event, which is the start of the wait before saving.
        EXPECT_EQ(geometry.changed, now_) << c.name;
      }
    }
  }
  // A maximized window that is closed saves nothing new either.
  main_->minimized = false;
  main_->normal = false;
  state_.slot(WindowKind::Main).geometry = WindowGeometry{};
  // The last argument forces a save without waiting, but it does not override the rule about
  // normal windows, so no file appears.
  persist_window_geometry(state_, WindowKind::Main, true);
  EXPECT_FALSE(std::filesystem::exists(state_.settings_path));
}

// Events only note the change, and a later tick does the writing. The clock runs like this: moved
// at 0, moved again at 400 ms, a tick at 1099 ms that must not save, and one at 1100 ms, exactly
// 700 ms after the last move, that must.
TEST_F(GeometryTest, AMovedWindowIsSavedOnceAfterBeingStillForSevenTenths) {
  auto* settings = open_settings();
  ASSERT_NE(settings, nullptr);
  main_->position = {321, 123};
  main_->size = {1000, 900};
  handle_window_event(state_, WindowKind::Main, WindowEventKind::Moved);

  advance(400ms);
  run_tick(state_);
  // Moving again restarts the wait.
  main_->position = {331, 133};
  handle_window_event(state_, WindowKind::Main, WindowEventKind::Moved);
  settings->position = {12, 34};
  settings->size = {750, 600};
  handle_window_event(state_, WindowKind::Settings, WindowEventKind::Resized);
  // This tick is 1099 ms after the first move, so it would save if the second move had not
  // restarted the wait.
  advance(699ms);
  run_tick(state_);
  EXPECT_FALSE(std::filesystem::exists(state_.settings_path)) << "not still long enough";
  EXPECT_FALSE(state_.settings().main_window_x.has_value());

  // Reaching 700 ms is enough here, unlike the receiving status, which still holds at exactly that
  // age.
  advance(1ms);
  run_tick(state_);
  ASSERT_TRUE(std::filesystem::exists(state_.settings_path));
  const auto saved = disk();
  EXPECT_EQ(saved.main_window_x, 331);
  EXPECT_EQ(saved.main_window_y, 133);
  EXPECT_EQ(saved.main_window_width, 1000.0f);
  EXPECT_EQ(saved.main_window_height, 900.0f);
  // The settings in memory get the same values as the file, so that the two do not drift apart.
  EXPECT_EQ(state_.settings().main_window_x, 331);
  EXPECT_EQ(state_.settings().main_window_height, 900.0f);
  EXPECT_EQ(saved.settings_window_x, 12) << "the settings window is saved by the same tick";
  EXPECT_EQ(saved.settings_window_y, 34);
  EXPECT_EQ(saved.settings_window_width, 750.0f);
  EXPECT_EQ(state_.settings().settings_window_height, 600.0f);

  // Once saved, later ticks write nothing.
  std::filesystem::remove(state_.settings_path);
  for (int i = 0; i < 5; ++i) {
    advance(1s);
    run_tick(state_);
  }
  EXPECT_FALSE(std::filesystem::exists(state_.settings_path));
  EXPECT_EQ(log_after_start(), "");
}

TEST_F(GeometryTest, ForcedSavesAtOnceWithClampedSizesAndOnlyWhenSomethingChanged) {
  // Fresh settings in the file that other fields must keep.
  AppConfig on_disk = state_.settings();
  // The title is changed only in the file. It survives because the geometry is merged into
  // settings read from the file, and not written out from memory over them.
  on_disk.web_title = "kept";
  write_disk(on_disk);

  main_->position = {-5, 7};
  // Sizes are clamped on saving, here 100 up to 760 and 99999 down to 2160, while a negative
  // position is kept: it is a normal value for a window partly off the screen or on a monitor to
  // the left.
  main_->size = {100, 99999};
  persist_window_geometry(state_, WindowKind::Main, true);
  auto saved = disk();
  EXPECT_EQ(saved.main_window_x, -5);
  EXPECT_EQ(saved.main_window_y, 7);
  EXPECT_EQ(saved.main_window_width, 760.0f);
  EXPECT_EQ(saved.main_window_height, 2160.0f);
  EXPECT_EQ(saved.web_title, "kept");
  EXPECT_EQ(state_.settings().main_window_width, 760.0f);
  // The forced save also clears the pending mark, so the next ticks have nothing left to do.
  EXPECT_FALSE(state_.slot(WindowKind::Main).geometry.changed.has_value());

  // The same geometry again: nothing to write.
  std::filesystem::remove(state_.settings_path);
  persist_window_geometry(state_, WindowKind::Main, true);
  EXPECT_FALSE(std::filesystem::exists(state_.settings_path));

  // Settings and updater windows that do not exist are skipped.
  persist_window_geometry(state_, WindowKind::Settings, true);
  persist_window_geometry(state_, WindowKind::Updater, true);
  EXPECT_FALSE(std::filesystem::exists(state_.settings_path));
  EXPECT_EQ(log_after_start(), "");
}

TEST_F(GeometryTest, SaveFailuresAreLoggedAndMemoryKeepsItsValues) {
  auto* settings = open_settings();
  ASSERT_NE(settings, nullptr);
  // A full copy, to show afterwards that a failed save altered none of the settings in memory.
  const auto before = state_.settings();
  main_->position = {500, 400};
  settings->position = {600, 300};
  settings->size = {900, 700};
  {
    UnwritableDir locked(dir_.path());
    if (!locked.active()) GTEST_SKIP() << "this machine cannot make a directory read-only";
    persist_window_geometry(state_, WindowKind::Main, true);
    persist_window_geometry(state_, WindowKind::Settings, true);
  }
  const auto log = log_after_start();
  const std::string main_prefix(host_message(UiLanguage::EnUs, MessageKey::main_position_save_failed_prefix));
  const std::string settings_prefix(host_message(UiLanguage::EnUs, MessageKey::settings_position_save_failed_prefix));
  ASSERT_TRUE(log.starts_with(main_prefix)) << log;
  // What follows the first newline is the settings window's message. Exactly two newlines in total
  // mean one line per failed save, with no line break inside the error text.
  const auto second = log.substr(log.find('\n') + 1);
  EXPECT_TRUE(second.starts_with(settings_prefix)) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_EQ(state_.settings(), before);
  EXPECT_FALSE(std::filesystem::exists(state_.settings_path));
}

// ---- tick and worker events ------------------------------------------------

using TickTest = DesktopTest;

// Events wait in a queue until run_tick takes them in the order sent: two connections, then "abc",
// then a deletion of one character. The flag is set by hand because no real server is needed for
// the status text.
TEST_F(TickTest, ReceivedInputIsMirroredAndShowsReceivingForSevenTenths) {
  state_.service.service_running = true;  // only the shown state matters here
  events_.send(app_event::ConnectionCountChanged{2});
  events_.send(app_event::InputReceived{"abc", 0});
  events_.send(app_event::InputReceived{"", 1});
  run_tick(state_);
  EXPECT_EQ(log_after_start(), "ab");
  auto shown = main_->last_state();
  EXPECT_EQ(shown["statusMessage"], std::string(status_receiving_text(UiLanguage::EnUs)));
  EXPECT_EQ(shown["connectionCount"], 2);
  EXPECT_EQ(shown["logText"], state_.log_text);

  advance(700ms);
  run_tick(state_);
  EXPECT_EQ(main_->last_state()["statusMessage"], std::string(status_receiving_text(UiLanguage::EnUs)))
      << "still receiving at exactly 0.7 s";
  // One millisecond past the limit, the tick forgets the input time and the status returns to the
  // running text.
  advance(1ms);
  run_tick(state_);
  EXPECT_EQ(main_->last_state()["statusMessage"], format_running_status(UiLanguage::EnUs, 2));
  EXPECT_FALSE(state_.input_activity.has_value());

  // More input restarts the timer; the stopped text follows a stopped service.
  events_.send(app_event::InputReceived{"!", 0});
  run_tick(state_);
  // The stopped service shows only once the input is old enough: 500 ms is too early, 800 ms is
  // past the limit.
  state_.service.service_running = false;
  advance(500ms);
  run_tick(state_);
  EXPECT_EQ(main_->last_state()["statusMessage"], std::string(status_receiving_text(UiLanguage::EnUs)));
  advance(300ms);
  run_tick(state_);
  EXPECT_EQ(main_->last_state()["statusMessage"], std::string(status_stopped_text(UiLanguage::EnUs)));
  EXPECT_EQ(log_after_start(), "ab!");

  // A deletion longer than the log empties it, placeholder included.
  events_.send(app_event::InputReceived{"", 1000});
  run_tick(state_);
  EXPECT_EQ(state_.log_text, "");
}

// Hiding the status bar stops the queries altogether, whatever the interval, and the line keeps
// its initial text.
TEST_F(TickTest, TheForegroundScanFollowsTheStatusBarAndItsInterval) {
  struct Case {
    bool show;
    std::uint64_t interval;
    int queries;  // in ten ticks, 200 ms apart
  };
  // A tick scans when the time since the last scan has reached the interval, so the effective rate
  // is rounded up to whole ticks. At 500 ms the scans fall on every third tick, the 3rd, 6th and
  // 9th; at 200 ms or less each tick scans.
  const Case cases[] = {
      {false, 50, 0}, {false, 500, 0}, {true, 50, 10}, {true, 0, 10}, {true, 200, 10}, {true, 500, 3}, {true, 1000, 2},
  };
  for (const auto& c : cases) {
    state_.settings().show_status_bar = c.show;
    state_.settings().scan_interval = c.interval;
    // Each case begins as if a scan had just happened, so its count does not depend on the case
    // before.
    state_.last_foreground_scan = now_;
    state_.foreground_line = std::string(foreground_detecting_text(UiLanguage::EnUs));
    foreground_queries_ = 0;
    for (int i = 0; i < 10; ++i) {
      advance(200ms);
      run_tick(state_);
    }
    const std::string label = std::string(c.show ? "shown" : "hidden") + " bar, interval " + std::to_string(c.interval);
    EXPECT_EQ(foreground_queries_, c.queries) << label;
    if (c.queries == 0) {
      EXPECT_EQ(state_.foreground_line, foreground_detecting_text(UiLanguage::EnUs)) << label;
    } else {
      EXPECT_EQ(state_.foreground_line, "[window " + std::to_string(c.queries) + "]") << label;
      EXPECT_EQ(main_->last_state()["foregroundWindow"], state_.foreground_line) << label;
    }
  }
}

// An ErrorLine gets the translated prefix while a LogLine is added as it is; both end with a
// newline. The lock flag goes into state_, and the same tick pushes it to the main page.
TEST_F(TickTest, WorkerReportsBecomeLogLinesAndFlags) {
  events_.send(app_event::ErrorLine{"failed to bind web server port"});
  events_.send(app_event::LogLine{"plain line"});
  events_.send(app_event::ProtectionLockChanged{false});
  run_tick(state_);
  EXPECT_EQ(log_after_start(), line(MessageKey::error_prefix, "failed to bind web server port") + "plain line\n");
  EXPECT_FALSE(state_.protection_locked);
  EXPECT_EQ(main_->last_state()["protectionLocked"], false);
  EXPECT_EQ(main_->last_state()["logText"], state_.log_text);
}

// A check result goes to the settings page and an install or download result to the main page. A
// check whose second field is false, or whose text is empty, reaches neither.
TEST_F(TickTest, UpdateResultsReachThePages) {
  FakeWindow* settings = open_settings();
  const std::string prefix = "window.__QUILLBOX_UPDATE_RESULT__(";
  struct Case {
    AppEvent event;
    std::size_t settings_results;  // results the settings page receives
    std::size_t main_results;      // and the main page
  };
  const Case cases[] = {
      {app_event::UpdateCheckFinished{"already the newest", false, true}, 0, 0},  // automatic: nothing
      {app_event::UpdateCheckFinished{"", true, true}, 0, 0},
      {app_event::UpdateCheckFinished{"already the newest", true, true}, 1, 0},
      {app_event::UpdateInstallFailed{"disk full"}, 0, 1},
      {app_event::UpdateDownloaded{"1.35"}, 0, 1},
  };
  for (const auto& c : cases) {
    // Scripts pile up over the cases, so each case looks only at the increase.
    const auto settings_before = settings->count(prefix);
    const auto main_before = main_->count(prefix);
    events_.send(c.event);
    run_tick(state_);
    EXPECT_EQ(settings->count(prefix) - settings_before, c.settings_results) << c.event.index();
    EXPECT_EQ(main_->count(prefix) - main_before, c.main_results) << c.event.index();
  }
  EXPECT_TRUE(state_.latest_confirmed);
  ASSERT_TRUE(state_.offer.has_value());
  EXPECT_EQ(state_.offer->version, "1.35");
  // The last script belongs to the UpdateDownloaded case. The main page is told about the failed
  // restart while the offer for 1.35 stays in state_.
  EXPECT_NE(
      main_->scripts_with(prefix).back().find(std::string(lookup_text(UiLanguage::EnUs, "mainUpdateRestartFailed"))),
      std::string::npos);
}

// Stop notices arrive through the queue and may be late. Each start gets its own run id, and a
// notice counts only if it names the current run; otherwise the end of the first run would mark
// the second as stopped.
TEST_F(TickTest, OnlyTheCurrentRunsStopNoticeStopsTheService) {
  state_.settings().port = free_loopback_port();
  ASSERT_TRUE(start_web_service(state_).ok());
  const auto first_run = state_.service.web.run_id();
  // Starting again after a stop is what produces the second id.
  stop_web_service(state_);
  ASSERT_TRUE(start_web_service(state_).ok());
  const auto second_run = state_.service.web.run_id();
  ASSERT_NE(first_run, second_run);

  events_.send(app_event::WebServerStopped{first_run});
  run_tick(state_);
  EXPECT_TRUE(state_.service.service_running);
  EXPECT_EQ(main_->last_state()["serviceRunning"], true);
  EXPECT_EQ(main_->last_state()["statusMessage"], format_running_status(UiLanguage::EnUs, 0));

  // The same kind of event with the current id is accepted, which shows that the first was refused
  // for its id alone.
  events_.send(app_event::WebServerStopped{second_run});
  run_tick(state_);
  EXPECT_FALSE(state_.service.service_running);
  EXPECT_EQ(main_->last_state()["serviceRunning"], false);
}

TEST_F(TickTest, TrayExitEndsAfterSavingGeometryAndHidingTheUpdater) {
  auto updater = std::make_unique<FakeWindow>();
  // The plain pointer is taken before ownership moves into the slot. It stays usable because
  // exiting only hides the updater and does not destroy it.
  auto* updater_window = updater.get();
  state_.slot(WindowKind::Updater).window = std::move(updater);
  state_.slot(WindowKind::ColorPicker).window = std::make_unique<FakeWindow>();
  main_->position = {10, 20};
  updater_window->position = {30, 40};
  updater_window->size = {700, 500};

  tray_commands_.send(tray_command::Exit{});
  run_tick(state_);
  EXPECT_TRUE(state_.quitting);
  EXPECT_TRUE(state_.exit_requested);
  EXPECT_EQ(state_.window(WindowKind::ColorPicker), nullptr);
  EXPECT_FALSE(updater_window->visible);
  // Both windows were given their places without any move event, so the exit itself must read and
  // save them.
  const auto saved = disk();
  EXPECT_EQ(saved.main_window_x, 10);
  EXPECT_EQ(saved.main_window_y, 20);
  EXPECT_EQ(saved.updater_window_x, 30);
  EXPECT_EQ(saved.updater_window_width, 700.0f);
  // Exiting is not the same as closing the main window, which would hide it.
  EXPECT_EQ(main_->hide_calls, 0);
}

// The program exits only if the directory could be opened. On failure it logs the error, leaves
// both exit flags down and brings the hidden main window back, so that the message can be seen.
TEST_F(TickTest, OpeningTheProgramDirectory) {
  open_program_directory_result_ = Error("directory not found");
  main_->visible = false;
  tray_commands_.send(tray_command::OpenProgramDirectoryAndExit{});
  run_tick(state_);
  EXPECT_EQ(program_directory_opens_, 1);
  EXPECT_EQ(log_after_start(), line(MessageKey::open_program_directory_failed_prefix, "directory not found"));
  EXPECT_FALSE(state_.exit_requested);
  EXPECT_FALSE(state_.quitting);
  EXPECT_GE(main_->present_calls, 1);
  EXPECT_TRUE(main_->visible);

  // The same command now succeeds, and both flags go up.
  open_program_directory_result_ = success();
  tray_commands_.send(tray_command::OpenProgramDirectoryAndExit{});
  run_tick(state_);
  EXPECT_EQ(program_directory_opens_, 2);
  EXPECT_TRUE(state_.exit_requested);
  EXPECT_TRUE(state_.quitting);
}

TEST_F(TickTest, ShowingTheMainWindowFromTheTray) {
  main_->visible = false;
  // A window can be hidden and minimized at once, so showing it has to undo both.
  main_->minimized = true;
  tray_commands_.send(tray_command::ShowMainWindow{});
  run_tick(state_);
  EXPECT_TRUE(main_->visible);
  EXPECT_FALSE(main_->minimized);
  EXPECT_EQ(log_after_start(), "");

  // A window the system will not map is reported.
  main_->visible = false;
  // The fake now ignores requests, so the call must find the window still hidden and write an
  // error line.
  main_->obeys = false;
  show_main_window(state_);
  EXPECT_TRUE(log_after_start().starts_with(host_message(UiLanguage::EnUs, MessageKey::error_prefix)))
      << log_after_start();
}

// ---- window events ---------------------------------------------------------

using WindowEventTest = DesktopTest;

// What a close request does depends on "quitting": normally it saves the geometry and hides the
// window, but once an exit has been asked for it raises exit_requested.
TEST_F(WindowEventTest, ClosingTheMainWindowHidesItUntilTheProgramQuits) {
  main_->position = {70, 80};
  handle_window_event(state_, WindowKind::Main, WindowEventKind::CloseRequested);
  EXPECT_FALSE(main_->visible);
  EXPECT_FALSE(state_.exit_requested);
  EXPECT_EQ(disk().main_window_x, 70) << "closing saves the geometry at once";

  // A window that refuses to hide is reported.
  main_->visible = true;
  main_->obeys = false;
  hide_main_window(state_);
  EXPECT_TRUE(log_after_start().starts_with(host_message(UiLanguage::EnUs, MessageKey::error_prefix)))
      << log_after_start();
  main_->obeys = true;

  // While quitting, a close request ends the program instead.
  main_->visible = true;
  request_exit(state_);
  ASSERT_TRUE(state_.quitting);
  // Lowered by hand, because request_exit raised it and the check below has to see the close
  // request do so.
  state_.exit_requested = false;
  const auto hides = main_->hide_calls;
  handle_window_event(state_, WindowKind::Main, WindowEventKind::CloseRequested);
  EXPECT_TRUE(state_.exit_requested);
  EXPECT_EQ(main_->hide_calls, hides);
}

// Closing hides the window and keeps it for reuse, resets its page, drops the picker and saves the
// geometry to file and memory. Only the Destroyed event empties the slot.
TEST_F(WindowEventTest, ClosingTheSettingsWindowCancelsAndHidesIt) {
  auto* settings = open_settings();
  ASSERT_NE(settings, nullptr);
  state_.slot(WindowKind::ColorPicker).window = std::make_unique<FakeWindow>();
  settings->position = {111, 222};
  settings->size = {1000, 650};

  handle_window_event(state_, WindowKind::Settings, WindowEventKind::CloseRequested);
  EXPECT_FALSE(state_.settings_shown);
  EXPECT_FALSE(settings->visible);
  EXPECT_EQ(settings->scripts.back(), kResetSettingsScript);
  EXPECT_EQ(state_.window(WindowKind::ColorPicker), nullptr);
  const auto saved = disk();
  EXPECT_EQ(saved.settings_window_x, 111);
  EXPECT_EQ(saved.settings_window_y, 222);
  EXPECT_EQ(saved.settings_window_width, 1000.0f);
  EXPECT_EQ(saved.settings_window_height, 650.0f);
  EXPECT_EQ(state_.settings().settings_window_x, 111);

  const auto pushes = settings->count(kSetStatePrefix);
  // New log text gives the tick something to push, so the unchanged count shows that the hidden
  // page was left out.
  state_.log_text += "more";
  run_tick(state_);
  EXPECT_EQ(settings->count(kSetStatePrefix), pushes) << "a hidden settings page gets no state";

  // A destroyed settings window is forgotten; the next open makes a new one.
  handle_window_event(state_, WindowKind::Settings, WindowEventKind::Destroyed);
  EXPECT_EQ(state_.window(WindowKind::Settings), nullptr);
  auto* again = open_settings();
  EXPECT_NE(again, nullptr);
  // The first request is from the start of the test; the second shows that a destroyed window is
  // created anew, with the place and width stored on closing.
  EXPECT_EQ(factory_.requests.size(), 2u);
  EXPECT_EQ(factory_.requests[1].position, (WindowPosition{111, 222})) << "reopened where it was saved";
  EXPECT_EQ(factory_.requests[1].width, 1000.0);
}

}  // namespace
}  // namespace quillbox
