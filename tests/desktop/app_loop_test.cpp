// The loop's duties: the tick and window events.

#include <gtest/gtest.h>

#include <algorithm>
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

// Sent events do nothing until run_tick drains them. The first field of InputReceived is text to
// append and the second a number of characters to delete, so "abc" followed by a deletion of 1
// leaves "ab" in the log.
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
  EXPECT_EQ(shown["logText"], state_.log.text());

  // The limit is strict: at exactly 700 ms the status still says receiving, and one more
  // millisecond ends it. The tick that notices this also clears input_activity and falls back to
  // the running text with the 2 connections.
  advance(700ms);
  run_tick(state_);
  EXPECT_EQ(main_->last_state()["statusMessage"], std::string(status_receiving_text(UiLanguage::EnUs)))
      << "still receiving at exactly 0.7 s";
  advance(1ms);
  run_tick(state_);
  EXPECT_EQ(main_->last_state()["statusMessage"], format_running_status(UiLanguage::EnUs, 2));
  EXPECT_FALSE(state_.input_activity.has_value());

  // More input restarts the timer; the stopped text follows a stopped service.
  events_.send(app_event::InputReceived{"!", 0});
  run_tick(state_);
  state_.service.service_running = false;
  // Recent input outranks the service state. At 500 ms the stopped service still shows as
  // receiving; at 800 ms in total the limit has passed and the stopped text appears.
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
  // The whole text is compared here, since the deletion also eats the initial text that
  // log_after_start leaves out.
  EXPECT_EQ(state_.log.text(), "");
}

TEST_F(TickTest, TheForegroundScanFollowsTheStatusBarAndItsInterval) {
  struct Case {
    bool show;
    std::uint64_t interval;
    int queries;  // in ten ticks, 200 ms apart
  };
  // The wait is measured from the last actual scan, and reaching the interval is enough. With 500
  // ms, ticks at 600, 1200 and 1800 ms scan, which makes 3; with 1000 ms those at 1000 and 2000
  // do. Intervals of 200 or less, 0 included, scan on every tick.
  const Case cases[] = {
      {false, 50, 0}, {false, 500, 0}, {true, 50, 10}, {true, 0, 10}, {true, 200, 10}, {true, 500, 3}, {true, 1000, 2},
  };
  for (const auto& c : cases) {
    state_.settings().show_status_bar = c.show;
    state_.settings().scan_interval = c.interval;
    // Restarting the wait gives each case a full interval before its first scan. A time left over
    // from the previous case could let the first tick scan too early and change the count.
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
      // The expected line carries the query count, so a match proves that the newest answer is
      // shown and not an earlier one.
      EXPECT_EQ(state_.foreground_line, "[window " + std::to_string(c.queries) + "]") << label;
      EXPECT_EQ(main_->last_state()["foregroundWindow"], state_.foreground_line) << label;
    }
  }
}

// ---- window events ---------------------------------------------------------

using WindowEventTest = DesktopTest;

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
  // request_exit has already raised this flag, so it is lowered again to show that the close
  // request raises it by itself. The hide count is kept for the same reason: this path must not go
  // through hiding.
  state_.exit_requested = false;
  const auto hides = main_->hide_calls;
  handle_window_event(state_, WindowKind::Main, WindowEventKind::CloseRequested);
  EXPECT_TRUE(state_.exit_requested);
  EXPECT_EQ(main_->hide_calls, hides);
}

// One crash of the shared web process reloads every page at once: one log
// line for them all, and every reloaded page gets its whole state again.
TEST_F(WindowEventTest, ReloadedPagesGetEverythingAgainAndOneLogLine) {
  auto* settings = open_settings();
  ASSERT_NE(settings, nullptr);
  run_tick(state_);
  const auto main_states = main_->count(kSetStatePrefix);
  const auto settings_states = settings->count(kSetStatePrefix);
  const auto backgrounds = main_->count(testing::kSetHomeBackgroundPrefix);
  run_tick(state_);
  ASSERT_EQ(main_->count(kSetStatePrefix), main_states) << "an unchanged state is not pushed again";

  handle_window_event(state_, WindowKind::Main, WindowEventKind::PageReloaded);
  advance(30ms);
  handle_window_event(state_, WindowKind::Settings, WindowEventKind::PageReloaded);
  EXPECT_EQ(log_after_start(), line(MessageKey::page_reloaded));
  run_tick(state_);
  EXPECT_EQ(main_->count(kSetStatePrefix), main_states + 1);
  EXPECT_EQ(settings->count(kSetStatePrefix), settings_states + 1);
  EXPECT_EQ(main_->count(testing::kSetHomeBackgroundPrefix), backgrounds + 1);

  // A later crash is told again.
  advance(5s);
  handle_window_event(state_, WindowKind::Main, WindowEventKind::PageReloaded);
  EXPECT_EQ(log_after_start(), line(MessageKey::page_reloaded) + line(MessageKey::page_reloaded));
}

TEST_F(WindowEventTest, ClosingTheSettingsWindowCancelsAndHidesIt) {
  auto* settings = open_settings();
  ASSERT_NE(settings, nullptr);
  // A picker is put straight into its slot because closing the settings window has to take it
  // along.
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
  // Changing the log makes new state due for a push, so an unchanged count really shows that the
  // hidden page is skipped.
  state_.log.mirror_input("more", 0);
  run_tick(state_);
  EXPECT_EQ(settings->count(kSetStatePrefix), pushes) << "a hidden settings page gets no state";

  // A destroyed settings window is forgotten; the next open makes a new one.
  handle_window_event(state_, WindowKind::Settings, WindowEventKind::Destroyed);
  EXPECT_EQ(state_.window(WindowKind::Settings), nullptr);
  auto* again = open_settings();
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(factory_.requests.size(), 2u);
  EXPECT_EQ(factory_.requests[1].position, (WindowPosition{111, 222})) << "reopened where it was saved";
  EXPECT_EQ(factory_.requests[1].width, 1000.0);
}

}  // namespace
}  // namespace quillbox
