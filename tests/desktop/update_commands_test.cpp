// The updater window's commands, its state push, the offer store and the
// update results, against fake windows and recording update hooks.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/update_commands.hpp"
#include "fake_desktop.hpp"

namespace quillbox {
namespace {

using testing::DesktopTest;
using testing::FakeWindow;
using testing::read_text;
using testing::UnwritableDir;

// Drives the updater window's commands and the update events through a shared fixture, then checks
// the flags, the stored offer, the settings file and the scripts sent to fake windows. A command
// acts within its call, while an event sent to the queue takes effect at the next run_tick, so
// tests that send one tick before they look. Hooks installed in SetUp stand in for the background
// work: they record the request and answer with a success or an error the test picked. Tests often
// write to the state directly to reach a starting point, and those writes show on a page after a
// later tick, command or focus event.
constexpr std::string_view kSetUpdaterPrefix = "window.__QUILLBOX_SET_UPDATER_STATE__(";
// The optional call makes this script do nothing on a page that has not defined the function yet,
// so an early result is lost there without a script error. The text has to match the sent script
// exactly, since the windows' scripts are looked up by this prefix.
constexpr std::string_view kUpdaterResultPrefix = "window.__QUILLBOX_UPDATER_RESULT__?.(";
constexpr std::string_view kMainResultPrefix = "window.__QUILLBOX_UPDATE_RESULT__(";

// Fills every field, so a merge that drops or overwrites one shows up in a plain equality check.
// The two languages let the note tests tell a chosen text from a fallback.
AvailableUpdateInfo full_offer(std::string version) {
  return AvailableUpdateInfo{std::move(version),
                             std::map<std::string, std::string>{{"en-US", "Faster typing"}, {"zh-CN", "输入更快"}},
                             "https://127.0.0.1:9/quillbox", std::string(64, 'a'), 70'000};
}

// Every hook captures the fixture, so the counters and answers below can be changed at any time
// during a test and apply from the next call on.
class UpdaterTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // The request is recorded before the answer is chosen, so a start that fails is still counted.
    // The same holds for the install and reminder hooks.
    state_.update.start_manual_check = [this](UiLanguage language) -> Result<void> {
      checks_.push_back(language);
      return start_error_.empty() ? success() : Result<void>(Error(start_error_));
    };
    state_.update.start_install = [this]() -> Result<void> {
      ++installs_;
      return start_error_.empty() ? success() : Result<void>(Error(start_error_));
    };
    state_.update.start_reminder = [this](const ReminderRequest& request) -> Result<void> {
      reminders_.push_back(request);
      return start_error_.empty() ? success() : Result<void>(Error(start_error_));
    };
    // Answers with a full result instead of an error text, because this call has outcomes besides
    // failure: the replacement started, or it did not.
    state_.update.start_pending_update = [this]() -> Result<PendingUpdateStart> {
      ++pending_starts_;
      return pending_result_;
    };
  }

  // The payload is pasted in as raw JSON, which lets a test send null, an array or a wrongly typed
  // value. The result is null when no updater window exists, since a dynamic_cast of a null
  // pointer stays null.
  FakeWindow* open_updater(std::string_view payload = "{}") {
    command(WindowKind::Main, R"({"cmd":"open_updater","payload":)" + std::string(payload) + "}");
    return dynamic_cast<FakeWindow*>(state_.window(WindowKind::Updater));
  }

  // Reads what the page was last told rather than what the state holds now, so a change that was
  // not pushed shows up as a stale value.
  static Json updater_state(const FakeWindow* window) { return window->last_argument(kSetUpdaterPrefix); }

  std::string text(std::string_view key) const { return std::string(lookup_text(UiLanguage::EnUs, key)); }

  std::vector<UiLanguage> checks_;
  int installs_ = 0;
  std::vector<ReminderRequest> reminders_;
  int pending_starts_ = 0;
  // A test has to ask for a started replacement explicitly, because that answer makes the program
  // request its exit.
  Result<PendingUpdateStart> pending_result_ = PendingUpdateStart::not_started;
  // Empty means the start hooks succeed; any other text becomes the error they return.
  std::string start_error_;
};

TEST_F(UpdaterTest, OpeningMakesTheWindowOnceAndPushesItsWholeState) {
  // Set before the window opens, so the first push already has to carry the offer.
  state_.offer = full_offer("9.1");
  FakeWindow* updater = open_updater();
  ASSERT_NE(updater, nullptr);
  ASSERT_EQ(factory_.requests.size(), 1u);
  const auto& request = factory_.requests[0];
  EXPECT_EQ(request.kind, WindowKind::Updater);
  EXPECT_EQ(request.title, text("updaterWindowTitle"));
  EXPECT_EQ(request.width, 620);
  EXPECT_EQ(request.height, 480);
  EXPECT_EQ(request.min_width, 480);
  EXPECT_EQ(request.min_height, 400);
  EXPECT_TRUE(request.visible);
  EXPECT_NE(request.html.find("__QUILLBOX_SET_UPDATER_STATE__"), std::string::npos) << "the updater page";

  const Json state = updater_state(updater);
  std::vector<std::string> names;
  for (const auto& [key, value] : state.items()) names.push_back(key);
  // Compares the keys as a sequence, so an added, dropped, renamed or reordered key fails here.
  // The expected order is not alphabetical, which means the state has to keep the order in which
  // it was built.
  EXPECT_EQ(names,
            (std::vector<std::string>{"hasUpdate", "availableVersion", "currentVersion", "changesText",
                                      "downloadProgress", "updateActionPending", "updateInstalling",
                                      "manualUpdateChecking", "latestConfirmed", "language", "htmlLang", "uiText"}));
  EXPECT_EQ(state["hasUpdate"], true);
  EXPECT_EQ(state["availableVersion"], "9.1");
  EXPECT_EQ(state["currentVersion"], std::string(build_info::kVersion));
  EXPECT_EQ(state["changesText"], "Faster typing");
  EXPECT_TRUE(state["downloadProgress"].is_null());
  EXPECT_EQ(state["language"], "en-US");
  EXPECT_EQ(state["uiText"]["updaterDownloadButton"], text("updaterDownloadButton"));
  EXPECT_TRUE(checks_.empty()) << "the main page's notice opens the window without a check";

  // Closing hides it and forgets what the page holds, so the push after the
  // command sends it whole; opening shows the same window again. An
  // unchanged state is not sent again until the page says it loaded anew.
  const auto before_close = updater->count(kSetUpdaterPrefix);
  command(WindowKind::Updater, R"({"cmd":"close_updater","payload":{}})");
  EXPECT_FALSE(updater->visible);
  EXPECT_EQ(updater->count(kSetUpdaterPrefix), before_close + 1);
  // Taken after the close has already pushed, so both the reopening and the tick below have to
  // leave this count unchanged.
  const auto pushes = updater->count(kSetUpdaterPrefix);
  EXPECT_EQ(open_updater(), updater);
  EXPECT_EQ(factory_.requests.size(), 1u);
  EXPECT_TRUE(updater->visible);
  // The page was last sent its state while hidden; this shows that it still equals a freshly built
  // one after reopening, with no push in between.
  EXPECT_EQ(updater_state(updater), Json::parse(build_updater_state(state_)));
  run_tick(state_);
  EXPECT_EQ(updater->count(kSetUpdaterPrefix), pushes);
  // The ready message makes the same, unchanged state go out once more, because a page that has
  // just loaded holds nothing.
  command(WindowKind::Updater, R"({"cmd":"updater_ready","payload":{}})");
  EXPECT_EQ(updater->count(kSetUpdaterPrefix), pushes + 1);
  handle_window_event(state_, WindowKind::Updater, WindowEventKind::FocusGained);
  EXPECT_EQ(updater->count(kSetUpdaterPrefix), pushes + 1);
  // Changed behind the commands' back, so the focus event is the first chance for the new value to
  // be noticed and sent.
  state_.latest_confirmed = true;
  handle_window_event(state_, WindowKind::Updater, WindowEventKind::FocusGained);
  EXPECT_EQ(updater_state(updater)["latestConfirmed"], true) << "focus brings the page up to date";
}

TEST_F(UpdaterTest, AWindowThatCannotBeMadeIsLogged) {
  // The factory refuses to make a window, so open_updater finds none and returns null. The command
  // still has to carry on to the check that its payload asks for.
  factory_.fail = true;
  EXPECT_EQ(open_updater(R"({"autoCheck":true})"), nullptr);
  EXPECT_EQ(log_after_start(),
            line(MessageKey::error_prefix,
                 window_creation_error_text(Error("failed to create updater window"), "WebKitGTK 2.44.0")));
  EXPECT_EQ(checks_.size(), 1u) << "the check runs without the window; its result reaches the settings page";
}

TEST_F(UpdaterTest, AutoCheckStartsOneManualCheckAtATime) {
  // The two flags are the state before the command; starts says whether the check hook has to be
  // called.
  struct Case {
    const char* payload;
    bool checking_before;
    bool installing_before;
    bool starts;
  };
  // A check needs the JSON value true and neither a check nor an install in progress. The text
  // "true" and the number 1 do not count as true, and a payload that is not an object still opens
  // the window.
  const Case cases[] = {
      {R"({"autoCheck":true})", false, false, true},
      {R"({"autoCheck":true})", true, false, false},
      {R"({"autoCheck":true})", false, true, false},
      {R"({"autoCheck":false})", false, false, false},
      {R"({"autoCheck":"true"})", false, false, false},
      {R"({"autoCheck":1})", false, false, false},
      {"null", false, false, false},
      {"[true]", false, false, false},
  };
  // All rows share one window and one state, so each sets both flags again; the first row, for
  // instance, leaves a check marked as running.
  for (const auto& c : cases) {
    checks_.clear();
    state_.manual_update_checking = c.checking_before;
    state_.update_installing = c.installing_before;
    // Starts out true so that the clearing of an old "latest" answer by a new check can be seen.
    state_.latest_confirmed = true;
    FakeWindow* updater = open_updater(c.payload);
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ(checks_.size(), c.starts ? 1u : 0u) << c.payload;
    if (c.starts) {
      EXPECT_EQ(checks_[0], UiLanguage::EnUs);
      EXPECT_TRUE(state_.manual_update_checking);
      EXPECT_FALSE(state_.latest_confirmed);
      EXPECT_EQ(updater_state(updater)["manualUpdateChecking"], true) << "the command's push shows the check";
    }
  }
}

TEST_F(UpdaterTest, ACheckThatCannotStartEndsWithItsFailureText) {
  // Opened first so that there are two pages to listen: the failure has to arrive at the settings
  // page through one function and at the updater page through the other.
  FakeWindow* settings = open_settings();
  start_error_ = "no threads left";
  FakeWindow* updater = open_updater(R"({"autoCheck":true})");
  const std::string expected = text("updateFailedPrefix") + "failed to start update check thread: no threads left";
  // The flag has to be down again after the failed start, or every later check would be turned
  // away as already running.
  EXPECT_FALSE(state_.manual_update_checking);
  EXPECT_EQ(settings->last_argument(kMainResultPrefix)["message"], expected);
  EXPECT_EQ(updater->last_argument(kUpdaterResultPrefix)["message"], expected);
}

// A check that answers at once (the installed program's) can finish before
// the new window's page has loaded; the page still gets the answer.
TEST_F(UpdaterTest, AResultBeforeThePageLoadedIsSentAgainWhenItHas) {
  FakeWindow* updater = open_updater(R"({"autoCheck":true})");
  ASSERT_NE(updater, nullptr);
  const auto ready = [this] { command(WindowKind::Updater, R"({"cmd":"updater_ready","payload":{}})"); };
  // Sends the result as an event and ticks once, which is the path a finished check takes to the
  // pages.
  const auto finish = [this](std::string message) {
    events_.send(app_event::UpdateCheckFinished{std::move(message), true, false});
    run_tick(state_);
  };

  finish("first");
  finish(text("updateFromPackageManager"));
  EXPECT_EQ(updater->count(kUpdaterResultPrefix), 2u) << "sent at once too: the page may be there";
  // Two results were sent before the page reported in, but just the newest is repeated: two sends
  // plus one repeat make three.
  ready();
  EXPECT_EQ(updater->count(kUpdaterResultPrefix), 3u);
  EXPECT_EQ(updater->last_argument(kUpdaterResultPrefix)["message"], text("updateFromPackageManager"));
  ready();
  EXPECT_EQ(updater->count(kUpdaterResultPrefix), 3u) << "sent again once only";

  // Once loaded, results go straight to the page, also after it is closed
  // and opened again (the same page, hidden).
  finish("later");
  // The result "later" went out after the page had reported ready, so it was not kept for a
  // repeat. Closing, reopening and a further ready message therefore leave the count at four: the
  // three from before and this one.
  command(WindowKind::Updater, R"({"cmd":"close_updater","payload":{}})");
  EXPECT_EQ(open_updater(), updater);
  ready();
  EXPECT_EQ(updater->count(kUpdaterResultPrefix), 4u);
  EXPECT_EQ(updater->last_argument(kUpdaterResultPrefix)["message"], "later");
}

TEST_F(UpdaterTest, DownloadStartsOnlyForAnOfferAndNotTwice) {
  FakeWindow* updater = open_updater();
  const char* download = R"({"cmd":"start_update_download","payload":{}})";
  command(WindowKind::Updater, download);
  EXPECT_EQ(installs_, 0) << "no offer";

  state_.offer = full_offer("9.1");
  // Leftover progress of 5 out of 10 from an earlier download; starting a new one has to clear it,
  // so the page does not begin with old numbers.
  state_.download_progress = std::make_pair(5u, 10u);
  command(WindowKind::Main, download);
  EXPECT_EQ(installs_, 0) << "only the updater window may start it";
  // Sent twice without a tick in between: the first command sets the pending flag before it
  // returns, and the second is stopped by it.
  command(WindowKind::Updater, download);
  command(WindowKind::Updater, download);
  EXPECT_EQ(installs_, 1) << "the second press finds the action pending";
  EXPECT_TRUE(state_.update_action_pending);
  EXPECT_TRUE(state_.update_installing);
  EXPECT_FALSE(state_.download_progress.has_value());
  const Json shown = updater_state(updater);
  EXPECT_EQ(shown["updateActionPending"], true);
  EXPECT_EQ(shown["updateInstalling"], true);

  // Progress comes in as an event, so it is stored and pushed during the tick. The main page
  // learns that an install is running from the same state.
  events_.send(app_event::DownloadProgress{300, 1000});
  run_tick(state_);
  EXPECT_EQ(updater_state(updater)["downloadProgress"], Json::parse(R"({"downloaded":300,"total":1000})"));
  EXPECT_EQ(main_->last_state()["updateInstalling"], true);
}

TEST_F(UpdaterTest, ThreadsThatCannotStartClearTheFlagsAndSayWhy) {
  FakeWindow* updater = open_updater();
  state_.offer = full_offer("9.1");
  start_error_ = "no threads left";
  command(WindowKind::Updater, R"({"cmd":"start_update_download","payload":{}})");
  // Clearing the pending flag is what lets the next command through: the suppression below would
  // be ignored if the failed download had left it set.
  EXPECT_FALSE(state_.update_action_pending);
  EXPECT_FALSE(state_.update_installing);
  EXPECT_EQ(main_->last_argument(kMainResultPrefix)["message"],
            text("mainUpdateFailedPrefix") + "failed to start update install thread: no threads left");

  command(WindowKind::Updater, R"({"cmd":"suppress_update","payload":{"kind":"days","days":7}})");
  EXPECT_FALSE(state_.update_action_pending);
  EXPECT_EQ(updater->last_argument(kUpdaterResultPrefix)["message"],
            text("mainUpdateIgnoreFailedPrefix") + "failed to start update suppression thread: no threads left");
  EXPECT_TRUE(state_.offer.has_value()) << "a failed choice keeps the offer";
}

TEST_F(UpdaterTest, SuppressReadsItsPayloadStrictly) {
  open_updater();
  // An empty request means the command has to be ignored without calling the reminder hook.
  struct Case {
    const char* payload;
    std::optional<ReminderRequest> request;
  };
  // The version comes from the current offer, not from the payload, and a stray day count next to
  // it is ignored. Days have to be a whole number that is not negative: 0 and 3 pass this stage,
  // while -7, 7.5 and the text "7" do not. Kinds are matched with their case, so "Version" is
  // refused.
  const Case cases[] = {
      {R"({"kind":"version"})", IgnoreVersion{"9.1"}},
      {R"({"kind":"version","days":7})", IgnoreVersion{"9.1"}},
      {R"({"kind":"days","days":7})", SnoozeDays{7}},
      {R"({"kind":"days","days":180})", SnoozeDays{180}},
      // Other counts reach the reminder, which refuses them with its own text.
      {R"({"kind":"days","days":3})", SnoozeDays{3}},
      {R"({"kind":"days","days":0})", SnoozeDays{0}},
      {R"({"kind":"days","days":-7})", std::nullopt},
      {R"({"kind":"days","days":7.5})", std::nullopt},
      {R"({"kind":"days","days":"7"})", std::nullopt},
      {R"({"kind":"days"})", std::nullopt},
      {R"({"kind":"weeks","days":7})", std::nullopt},
      {R"({"kind":"Version"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    // An accepted row leaves the action pending, which would block the next one, so the offer and
    // the flag are set anew. The installing flag starts true so that its clearing by an accepted
    // request is visible.
    state_.offer = full_offer("9.1");
    state_.update_action_pending = false;
    state_.update_installing = true;
    reminders_.clear();
    command(WindowKind::Updater, std::string(R"({"cmd":"suppress_update","payload":)") + c.payload + "}");
    // Has to stop the test on a mismatch, because the lines below read the first element.
    ASSERT_EQ(reminders_.size(), c.request ? 1u : 0u) << c.payload;
    if (!c.request) continue;
    // Checks which alternative was sent before its content is compared; std::get throws when the
    // variant holds the other one.
    EXPECT_EQ(reminders_[0].index(), c.request->index()) << c.payload;
    if (const auto* ignore = std::get_if<IgnoreVersion>(&*c.request))
      EXPECT_EQ(std::get<IgnoreVersion>(reminders_[0]).version, ignore->version);
    else
      EXPECT_EQ(std::get<SnoozeDays>(reminders_[0]).days, std::get<SnoozeDays>(*c.request).days) << c.payload;
    EXPECT_TRUE(state_.update_action_pending);
    EXPECT_FALSE(state_.update_installing);
  }

  // Nothing to suppress, something already running, or the wrong window.
  reminders_.clear();
  // Each of the three attempts breaks one condition and meets the others: first the pending
  // action, then the absent offer, then a command from the settings window.
  state_.update_action_pending = true;
  command(WindowKind::Updater, R"({"cmd":"suppress_update","payload":{"kind":"version"}})");
  state_.update_action_pending = false;
  state_.offer.reset();
  command(WindowKind::Updater, R"({"cmd":"suppress_update","payload":{"kind":"version"}})");
  state_.offer = full_offer("9.1");
  command(WindowKind::Settings, R"({"cmd":"suppress_update","payload":{"kind":"version"}})");
  EXPECT_TRUE(reminders_.empty());
}

TEST_F(UpdaterTest, TheOfferStoreMergesTheSameVersionAndMirrorsTheFile) {
  // Gives the store a settings file to read and update, so the disk checks below compare against
  // real content.
  write_disk(state_.settings());
  store_offer(state_, full_offer("9.1"));
  EXPECT_EQ(disk().available_update, full_offer("9.1"));

  // The short offer of the automatic check keeps what is known of 9.1.
  store_offer(state_, AvailableUpdateInfo{"9.1", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  // Fields left empty in the new offer are filled from the known one because both say 9.1; the
  // merged result, not the short one, goes to memory and disk.
  EXPECT_EQ(state_.offer, full_offer("9.1"));
  EXPECT_EQ(disk().available_update, full_offer("9.1"));

  // Given details win; another version replaces everything.
  auto newer_notes = full_offer("9.1");
  // The notes are replaced as a whole: the German entry does not join the English and Chinese
  // ones. The size was left out, so 70,000 stays from the earlier offer.
  newer_notes.changes = std::map<std::string, std::string>{{"de-DE", "Schneller"}};
  newer_notes.size_bytes.reset();
  store_offer(state_, newer_notes);
  EXPECT_EQ(state_.offer->changes, newer_notes.changes);
  EXPECT_EQ(state_.offer->size_bytes, 70'000u);
  // With a different version nothing may be carried over, since the old notes, hash and size
  // describe another download.
  const AvailableUpdateInfo bare{"9.2", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  store_offer(state_, bare);
  EXPECT_EQ(state_.offer, bare);
  EXPECT_EQ(disk().available_update, bare);
  EXPECT_EQ(state_.settings().available_update, bare);

  // Other settings on disk are kept.
  auto on_disk = disk();
  // The port changes on disk alone, not in the loaded settings. It survives only if the store
  // changes the offer within the file's current content instead of writing out its own copy.
  on_disk.port = 4321;
  write_disk(on_disk);
  store_offer(state_, std::nullopt);
  EXPECT_FALSE(state_.offer.has_value());
  EXPECT_FALSE(disk().available_update.has_value());
  EXPECT_EQ(disk().port, 4321);

  // Withdrawing what the file does not hold writes nothing.
  const auto before = read_text(state_.settings_path);
  // The offer is already gone from both places, so this second withdrawal has to leave the file's
  // text as it was.
  store_offer(state_, std::nullopt);
  EXPECT_EQ(read_text(state_.settings_path), before);
}

TEST_F(UpdaterTest, AnOfferThatCannotBeSavedIsLoggedAndKept) {
  // Has to come before the folder is locked, since the file could not be written afterwards.
  write_disk(state_.settings());
  UnwritableDir locked(dir_.path());
  if (!locked.active()) GTEST_SKIP() << "the folder cannot be made read-only here";
  // The offer stays in memory although the save fails, so the user can still act on it in this
  // run. Only the beginning of the log text is compared, as the rest depends on the failure.
  store_offer(state_, full_offer("9.1"));
  EXPECT_EQ(state_.offer, full_offer("9.1"));
  EXPECT_TRUE(log_after_start().starts_with(host_message(UiLanguage::EnUs, MessageKey::config_save_failed_prefix)))
      << log_after_start();
}

TEST_F(UpdaterTest, CheckResultsStoreOrWithdrawTheOfferUnlessAnActionRuns) {
  write_disk(state_.settings());
  FakeWindow* updater = open_updater();
  // One event has to reach four places: the offer, the settings file, the main page and the
  // updater page.
  events_.send(app_event::UpdateAvailable{full_offer("9.1")});
  run_tick(state_);
  EXPECT_EQ(disk().available_update, full_offer("9.1"));
  EXPECT_EQ(main_->last_state()["availableUpdateVersion"], "9.1");
  EXPECT_EQ(updater_state(updater)["hasUpdate"], true);

  // Both kinds of result are queued and handled in one tick. Neither may touch the offer that the
  // running action is working on, so 9.1 is neither withdrawn nor replaced by 9.5.
  state_.update_action_pending = true;
  events_.send(app_event::NoUpdateAvailable{});
  events_.send(app_event::UpdateAvailable{full_offer("9.5")});
  run_tick(state_);
  EXPECT_EQ(state_.offer, full_offer("9.1")) << "results during an action are dropped";

  state_.update_action_pending = false;
  // Set by hand to show that this event clears it. Finding no offer is not the same as confirming
  // the latest version, which the already-latest result of a download does.
  state_.latest_confirmed = true;
  events_.send(app_event::NoUpdateAvailable{});
  run_tick(state_);
  EXPECT_FALSE(state_.offer.has_value());
  EXPECT_FALSE(state_.latest_confirmed);
  EXPECT_FALSE(disk().available_update.has_value());
  EXPECT_EQ(updater_state(updater)["hasUpdate"], false);
}

TEST_F(UpdaterTest, EveryDownloadResultReachesBothPages) {
  FakeWindow* updater = open_updater();
  // One row is an event, the answer the pending-update hook will give, and what has to be left
  // afterwards.
  struct Case {
    std::string name;
    AppEvent event;
    Result<PendingUpdateStart> pending;
    std::optional<std::string> message;  // none: no result, the program ends
    bool offer_after;
  };
  // A finished download leads to a message when the helper was not started and to a different one
  // when starting it failed, and the offer stays in both cases. The offer goes when the download
  // finds nothing newer or the suppression succeeds; that success is silent.
  const Case cases[] = {
      {"install failed", app_event::UpdateInstallFailed{"size mismatch"}, PendingUpdateStart::not_started,
       text("mainUpdateFailedPrefix") + "size mismatch", true},
      {"already latest", app_event::UpdateAlreadyLatest{}, PendingUpdateStart::not_started, text("updateLatest"),
       false},
      {"downloaded, helper not started", app_event::UpdateDownloaded{"9.3"}, PendingUpdateStart::not_started,
       text("mainUpdateRestartFailed"), true},
      {"downloaded, helper failed", app_event::UpdateDownloaded{"9.3"}, Error("failed to start update helper"),
       text("mainUpdateFailedPrefix") + "failed to start update helper", true},
      {"suppression failed", app_event::UpdateSuppressionFinished{"disk full"}, PendingUpdateStart::not_started,
       text("mainUpdateIgnoreFailedPrefix") + "disk full", true},
      {"suppressed", app_event::UpdateSuppressionFinished{std::nullopt}, PendingUpdateStart::not_started, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    // Every row starts from a running install with an offer, so the cleared flags and the kept or
    // dropped offer are the work of this row's event.
    state_.offer = full_offer("9.1");
    state_.update_action_pending = true;
    state_.update_installing = true;
    pending_result_ = c.pending;
    // The windows keep their scripts across rows, so each row compares with the count just before
    // its own event.
    const auto main_before = main_->count(kMainResultPrefix);
    const auto updater_before = updater->count(kUpdaterResultPrefix);
    events_.send(c.event);
    run_tick(state_);
    EXPECT_FALSE(state_.update_action_pending) << c.name;
    EXPECT_FALSE(state_.update_installing) << c.name;
    EXPECT_FALSE(state_.exit_requested) << c.name;
    EXPECT_EQ(state_.offer.has_value(), c.offer_after) << c.name;
    EXPECT_EQ(main_->count(kMainResultPrefix), main_before + (c.message ? 1 : 0)) << c.name;
    EXPECT_EQ(updater->count(kUpdaterResultPrefix), updater_before + (c.message ? 1 : 0)) << c.name;
    if (c.message) {
      EXPECT_EQ(main_->last_argument(kMainResultPrefix)["message"], *c.message) << c.name;
      EXPECT_EQ(updater->last_argument(kUpdaterResultPrefix)["message"], *c.message) << c.name;
    }
  }
  // The second row set this, and the rows after it have to leave it alone.
  EXPECT_TRUE(state_.latest_confirmed) << "set by the download that found nothing newer";
}

TEST_F(UpdaterTest, AStartedReplacementEndsTheProgram) {
  FakeWindow* updater = open_updater();
  // The flags are set by hand and no offer is stored, as if the offer had vanished while the
  // download ran. The event's version is then all there is to build one from.
  state_.update_action_pending = true;
  state_.update_installing = true;
  pending_result_ = PendingUpdateStart::started;
  events_.send(app_event::UpdateDownloaded{"9.3"});
  run_tick(state_);
  EXPECT_EQ(pending_starts_, 1);
  EXPECT_TRUE(state_.exit_requested);
  EXPECT_FALSE(updater->visible) << "the exit hides the updater";
  ASSERT_TRUE(state_.offer.has_value());
  EXPECT_EQ(state_.offer->version, "9.3") << "a version-only offer when none was known";
  // No result text is sent, because the program is about to end and be replaced.
  EXPECT_EQ(main_->count(kMainResultPrefix), 0u);
}

TEST_F(UpdaterTest, ReleaseNotesFollowTheLanguage) {
  using Notes = std::map<std::string, std::string>;
  struct Case {
    std::optional<Notes> changes;
    std::string_view language;
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {Notes{{"en-US", "English"}, {"zh-CN", "中文"}, {"de-DE", "Deutsch"}}, "de-DE", "Deutsch"},
      {Notes{{"en-US", "English"}, {"zh-CN", "中文"}}, "de-DE", "English"},
      {Notes{{"en-US", "English"}}, "zh-CN", "English"},
      {Notes{{"zh-CN", "中文"}}, "ja-JP", "中文"},
      {Notes{{"de-DE", " \n\t"}, {"en-US", "English"}}, "de-DE", "English"},
      {Notes{{"en-US", "  padded\n"}}, "en-US", "  padded\n"},
      {Notes{{"en-us", "lower case key"}}, "en-US", std::nullopt},
      {Notes{{"fr-FR", "Français"}}, "de-DE", std::nullopt},
      {Notes{{"en-US", ""}, {"zh-CN", " "}}, "en-US", std::nullopt},
      {std::nullopt, "en-US", std::nullopt},
  };
  for (const auto& c : cases) {
    AvailableUpdateInfo offer{"9.1", c.changes, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(offer_notes(offer, c.language), c.shown) << c.language;
  }

  // The pushed state uses the UI language and follows a switch at once.
  FakeWindow* updater = open_updater();
  // Written straight into the state, so the tick is what brings the notes to the page.
  state_.offer = AvailableUpdateInfo{"9.1", Notes{{"en-US", "English"}, {"de-DE", "Deutsch"}}, {}, {}, {}};
  run_tick(state_);
  EXPECT_EQ(updater_state(updater)["changesText"], "English");
  // No tick follows: the command itself has to push the new notes, language and texts, and to
  // retitle the open window.
  command(WindowKind::Settings, R"({"cmd":"set_language","payload":{"languageMode":"de-DE"}})");
  const Json german = updater_state(updater);
  EXPECT_EQ(german["changesText"], "Deutsch");
  EXPECT_EQ(german["language"], "de-DE");
  EXPECT_EQ(german["uiText"]["updaterDownloadButton"],
            std::string(lookup_text(UiLanguage::DeDe, "updaterDownloadButton")));
  EXPECT_EQ(updater->titles.back(), std::string(lookup_text(UiLanguage::DeDe, "updaterWindowTitle")));
}

}  // namespace
}  // namespace quillbox
