// Worker reports and tray commands, drained on a tick.

#include <gtest/gtest.h>

#include <chrono>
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
using TickTest = DesktopTest;

// Events wait in the queue until run_tick, which here handles all three in one go and in the order
// they were sent, as the log shows.
TEST_F(TickTest, WorkerReportsBecomeLogLinesAndFlags) {
  events_.send(app_event::ErrorLine{"failed to bind web server port"});
  events_.send(app_event::LogLine{"plain line"});
  events_.send(app_event::ProtectionLockChanged{false});
  run_tick(state_);
  // The error line gets the translated prefix, while the plain line is logged as it is.
  EXPECT_EQ(log_after_start(), line(MessageKey::error_prefix, "failed to bind web server port") + "plain line\n");
  EXPECT_FALSE(state_.protection_locked);
  EXPECT_EQ(main_->last_state()["protectionLocked"], false);
  // The page is sent the whole log, not just the lines added in this test.
  EXPECT_EQ(main_->last_state()["logText"], state_.log.text());
}

TEST_F(TickTest, UpdateResultsReachThePages) {
  FakeWindow* settings = open_settings();
  // Results reach a page as a script that calls this function, so counting scripts with this
  // beginning counts results.
  const std::string prefix = "window.__QUILLBOX_UPDATE_RESULT__(";
  struct Case {
    AppEvent event;
    std::size_t settings_results;  // results the settings page receives
    std::size_t main_results;      // and the main page
  };
  // The rows run in order on one state, and the checks after the loop see what they leave behind.
  // Of the three finished checks, only the one that was not automatic and has a message reaches
  // the settings page. Install and download results go to the main page alone.
  const Case cases[] = {
      {app_event::UpdateCheckFinished{"already the newest", false, true}, 0, 0},  // automatic: nothing
      {app_event::UpdateCheckFinished{"", true, true}, 0, 0},
      {app_event::UpdateCheckFinished{"already the newest", true, true}, 1, 0},
      {app_event::UpdateInstallFailed{"disk full"}, 0, 1},
      {app_event::UpdateDownloaded{"1.35"}, 0, 1},
  };
  for (const auto& c : cases) {
    // The windows keep the scripts of earlier rows, so each row is judged by the difference.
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
  // The newest result on the main page comes from the last row, UpdateDownloaded. It carries the
  // text for a failed restart, and the offer of 1.35 is still there beside it.
  EXPECT_NE(
      main_->scripts_with(prefix).back().find(std::string(lookup_text(UiLanguage::EnUs, "mainUpdateRestartFailed"))),
      std::string::npos);
}

TEST_F(TickTest, OnlyTheCurrentRunsStopNoticeStopsTheService) {
  state_.settings().port = free_loopback_port();
  ASSERT_TRUE(start_web_service(state_).ok());
  // The id is taken now because the second start replaces it. The case tested is a late notice:
  // the first run's stop is reported when the second run is already serving.
  const auto first_run = state_.service.web.run_id();
  stop_web_service(state_);
  ASSERT_TRUE(start_web_service(state_).ok());
  const auto second_run = state_.service.web.run_id();
  // With equal ids the two notices below could not be told apart, and the test would prove
  // nothing.
  ASSERT_NE(first_run, second_run);

  events_.send(app_event::WebServerStopped{first_run});
  run_tick(state_);
  EXPECT_TRUE(state_.service.service_running);
  EXPECT_EQ(main_->last_state()["serviceRunning"], true);
  EXPECT_EQ(main_->last_state()["statusMessage"], format_running_status(UiLanguage::EnUs, 0));

  // The same event with the current id does stop the service, so the first notice was ignored for
  // its id and not for its kind.
  events_.send(app_event::WebServerStopped{second_run});
  run_tick(state_);
  EXPECT_FALSE(state_.service.service_running);
  EXPECT_EQ(main_->last_state()["serviceRunning"], false);
}

TEST_F(TickTest, TrayExitEndsAfterSavingGeometryAndHidingTheUpdater) {
  auto updater = std::make_unique<FakeWindow>();
  // The slot takes over ownership, so a plain pointer is kept for the checks. It stays valid only
  // while the slot holds the window, which is why the updater has to be hidden on exit and not
  // destroyed.
  auto* updater_window = updater.get();
  state_.slot(WindowKind::Updater).window = std::move(updater);
  state_.slot(WindowKind::ColorPicker).window = std::make_unique<FakeWindow>();
  // Main and updater get different numbers, so a mix-up between the two would show in the saved
  // settings.
  main_->position = {10, 20};
  updater_window->position = {30, 40};
  updater_window->size = {700, 500};

  tray_commands_.send(tray_command::Exit{});
  run_tick(state_);
  EXPECT_TRUE(state_.quitting);
  EXPECT_TRUE(state_.exit_requested);
  // The colour picker, unlike the updater, is released on exit; its slot is empty afterwards.
  EXPECT_EQ(state_.window(WindowKind::ColorPicker), nullptr);
  EXPECT_FALSE(updater_window->visible);
  const auto saved = disk();
  EXPECT_EQ(saved.main_window_x, 10);
  EXPECT_EQ(saved.main_window_y, 20);
  EXPECT_EQ(saved.updater_window_x, 30);
  EXPECT_EQ(saved.updater_window_width, 700.0f);
  EXPECT_EQ(main_->hide_calls, 0);
}

TEST_F(TickTest, OpeningTheProgramDirectory) {
  // The first attempt is set to fail. The program must then stay open, log the reason and bring up
  // the main window, which was hidden before.
  open_program_directory_result_ = Error("directory not found");
  main_->visible = false;
  tray_commands_.send(tray_command::OpenProgramDirectoryAndExit{});
  run_tick(state_);
  EXPECT_EQ(program_directory_opens_, 1);
  EXPECT_EQ(log_after_start(), line(MessageKey::open_program_directory_failed_prefix, "directory not found"));
  EXPECT_FALSE(state_.exit_requested);
  EXPECT_FALSE(state_.quitting);
  // At least one call, since presenting the window more than once does no harm.
  EXPECT_GE(main_->present_calls, 1);
  EXPECT_TRUE(main_->visible);

  // The same command now succeeds, and only then does the program exit. The counter below runs
  // over both attempts, hence 2.
  open_program_directory_result_ = success();
  tray_commands_.send(tray_command::OpenProgramDirectoryAndExit{});
  run_tick(state_);
  EXPECT_EQ(program_directory_opens_, 2);
  EXPECT_TRUE(state_.exit_requested);
  EXPECT_TRUE(state_.quitting);
}

TEST_F(TickTest, ShowingTheMainWindowFromTheTray) {
  main_->visible = false;
  // Hidden and minimized at once, so showing the window has to undo both.
  main_->minimized = true;
  tray_commands_.send(tray_command::ShowMainWindow{});
  run_tick(state_);
  EXPECT_TRUE(main_->visible);
  EXPECT_FALSE(main_->minimized);
  EXPECT_EQ(log_after_start(), "");

  // A window the system will not map is reported.
  main_->visible = false;
  main_->obeys = false;
  // Called directly, without a tray command or a tick. The log was still empty above, so its first
  // words must come from this failure.
  show_main_window(state_);
  EXPECT_TRUE(log_after_start().starts_with(host_message(UiLanguage::EnUs, MessageKey::error_prefix)))
      << log_after_start();
}

}  // namespace
}  // namespace quillbox
