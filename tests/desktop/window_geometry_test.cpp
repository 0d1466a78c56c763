// Window geometry: what is recorded, when it is saved and what a failed save
// leaves.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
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

using GeometryTest = DesktopTest;

// Each row runs against both Moved and Resized. The changed field holds a value only after a
// recording, so it tells whether the event was taken or ignored.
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
      // Clearing the geometry before each event keeps a record left by the previous round from
      // making an ignored event look recorded.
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
        EXPECT_EQ(geometry.changed, now_) << c.name;
      }
    }
  }
  // A maximized window that is closed saves nothing new either.
  main_->minimized = false;
  main_->normal = false;
  state_.slot(WindowKind::Main).geometry = WindowGeometry{};
  // The forced save reads the window itself without a preceding event, so the normal-window check
  // has to hold on this path as well as in the event handler.
  persist_window_geometry(state_, WindowKind::Main, true);
  EXPECT_FALSE(std::filesystem::exists(state_.settings_path));
}

// Counted from the first move, the second move comes at 400 ms, a tick at 1099 ms finds the
// windows still for only 699 ms and writes nothing, and the tick at 1100 ms reaches 700 ms and
// saves.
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
  // Without the restart, the tick at 1099 ms would already be past the limit measured from the
  // first move, and the file would exist too early.
  handle_window_event(state_, WindowKind::Main, WindowEventKind::Moved);
  settings->position = {12, 34};
  settings->size = {750, 600};
  // A single Resized event is enough to capture the position as well as the size, since both are
  // expected on disk afterwards.
  handle_window_event(state_, WindowKind::Settings, WindowEventKind::Resized);
  advance(699ms);
  run_tick(state_);
  EXPECT_FALSE(std::filesystem::exists(state_.settings_path)) << "not still long enough";
  // Until the save happens, the new position lives only in the window slot's geometry and the
  // settings in memory stay unset.
  EXPECT_FALSE(state_.settings().main_window_x.has_value());

  advance(1ms);
  run_tick(state_);
  ASSERT_TRUE(std::filesystem::exists(state_.settings_path));
  const auto saved = disk();
  EXPECT_EQ(saved.main_window_x, 331);
  EXPECT_EQ(saved.main_window_y, 133);
  EXPECT_EQ(saved.main_window_width, 1000.0f);
  EXPECT_EQ(saved.main_window_height, 900.0f);
  EXPECT_EQ(state_.settings().main_window_x, 331);
  EXPECT_EQ(state_.settings().main_window_height, 900.0f);
  EXPECT_EQ(saved.settings_window_x, 12) << "the settings window is saved by the same tick";
  EXPECT_EQ(saved.settings_window_y, 34);
  EXPECT_EQ(saved.settings_window_width, 750.0f);
  EXPECT_EQ(state_.settings().settings_window_height, 600.0f);

  // Once saved, later ticks write nothing.
  std::filesystem::remove(state_.settings_path);
  // Each step is longer than the 700 ms wait, so a change mark left behind by the save would make
  // one of these ticks recreate the removed file.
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
  // The title goes only into the file, not into memory. A save that wrote out the settings in
  // memory would lose it, so the geometry must be merged into what the file holds.
  on_disk.web_title = "kept";
  write_disk(on_disk);

  main_->position = {-5, 7};
  // Only the size is clamped: the width rises from 100 to 760 and the height falls from 99999 to
  // 2160, while the negative x is kept as it is.
  main_->size = {100, 99999};
  persist_window_geometry(state_, WindowKind::Main, true);
  auto saved = disk();
  EXPECT_EQ(saved.main_window_x, -5);
  EXPECT_EQ(saved.main_window_y, 7);
  EXPECT_EQ(saved.main_window_width, 760.0f);
  EXPECT_EQ(saved.main_window_height, 2160.0f);
  EXPECT_EQ(saved.web_title, "kept");
  EXPECT_EQ(state_.settings().main_window_width, 760.0f);
  EXPECT_FALSE(state_.slot(WindowKind::Main).geometry.changed.has_value());

  // The same geometry again: nothing to write.
  std::filesystem::remove(state_.settings_path);
  // The test leaves the window at 100 by 99999, so the comparison has to use the clamped 760 by
  // 2160. Comparing raw values would see a change and write again.
  persist_window_geometry(state_, WindowKind::Main, true);
  EXPECT_FALSE(std::filesystem::exists(state_.settings_path));

  // Settings and updater windows that do not exist are skipped.
  persist_window_geometry(state_, WindowKind::Settings, true);
  persist_window_geometry(state_, WindowKind::Updater, true);
  EXPECT_FALSE(std::filesystem::exists(state_.settings_path));
  EXPECT_EQ(log_after_start(), "");
}

// Only a change is saved. A window is reported as moved when it is first
// shown; where the system chose the place (nothing stored), or where the
// window came up as stored, that is no change: no save, neither unforced
// nor forced (closing, exit). Only what differs from how it came up is.
TEST_F(GeometryTest, AWindowShownWhereItWasMadeSavesNothing) {
  struct Case {
    const char* name;
    std::optional<WindowPosition> stored;  // the settings window's place in the file
    WindowPosition shown;                  // where the window system put it
    bool saved;
  };
  const Case cases[] = {
      {"placed by the system", std::nullopt, {40, 30}, false},
      {"shown where stored", WindowPosition{300, 200}, {300, 200}, false},
      {"moved from where stored", WindowPosition{300, 200}, {310, 200}, true},
  };
  // The main window as it was made, unmoved.
  state_.slot(WindowKind::Main).geometry = WindowGeometry{main_->size.width, main_->size.height, std::nullopt, {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(state_.settings_path);
    drop_window(state_, WindowKind::Settings);
    state_.settings() = AppConfig::defaults();
    state_.settings().language = "en-US";
    if (c.stored) {
      state_.settings().settings_window_x = c.stored->x;
      state_.settings().settings_window_y = c.stored->y;
    }
    auto* settings = open_settings();
    ASSERT_NE(settings, nullptr);
    settings->position = c.shown;
    handle_window_event(state_, WindowKind::Settings, WindowEventKind::Moved);
    advance(1s);
    run_tick(state_);
    cancel_settings(state_);
    request_exit(state_);
    state_.quitting = false;
    state_.exit_requested = false;
    EXPECT_EQ(std::filesystem::exists(state_.settings_path), c.saved);
    if (c.saved) {
      EXPECT_EQ(disk().settings_window_x, c.shown.x);
    }
  }

  // Once the system placed a window, a move of it is a change.
  std::filesystem::remove(state_.settings_path);
  auto* settings = state_.window(WindowKind::Settings);
  ASSERT_NE(settings, nullptr);
  open_settings();
  dynamic_cast<FakeWindow*>(settings)->position = {55, 66};
  handle_window_event(state_, WindowKind::Settings, WindowEventKind::Moved);
  advance(1s);
  run_tick(state_);
  ASSERT_TRUE(std::filesystem::exists(state_.settings_path));
  EXPECT_EQ(disk().settings_window_x, 55);
  EXPECT_EQ(disk().settings_window_y, 66);
  EXPECT_EQ(log_after_start(), "");
}

TEST_F(GeometryTest, SaveFailuresAreLoggedAndMemoryKeepsItsValues) {
  auto* settings = open_settings();
  ASSERT_NE(settings, nullptr);
  // This is a copy, so it keeps the old values even if the saves below were to alter the settings
  // in memory.
  const auto before = state_.settings();
  main_->position = {500, 400};
  settings->position = {600, 300};
  settings->size = {900, 700};
  {
    UnwritableDir locked(dir_.path());
    // Where directory permissions do not bind the process, as when run as root, the saves would
    // succeed and the checks below would mean nothing.
    if (!locked.active()) GTEST_SKIP() << "this machine cannot make a directory read-only";
    persist_window_geometry(state_, WindowKind::Main, true);
    persist_window_geometry(state_, WindowKind::Settings, true);
  }
  const auto log = log_after_start();
  const std::string main_prefix(host_message(UiLanguage::EnUs, MessageKey::main_position_save_failed_prefix));
  const std::string settings_prefix(host_message(UiLanguage::EnUs, MessageKey::settings_position_save_failed_prefix));
  ASSERT_TRUE(log.starts_with(main_prefix)) << log;
  // With no line break in the log, npos + 1 wraps to 0 and this is the whole log, which begins
  // with the main window's prefix, so the next check fails instead of reading out of range.
  const auto second = log.substr(log.find('\n') + 1);
  EXPECT_TRUE(second.starts_with(settings_prefix)) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_EQ(state_.settings(), before);
  EXPECT_FALSE(std::filesystem::exists(state_.settings_path));
}

}  // namespace
}  // namespace quillbox
