// The page command router: unreadable and unknown messages, where commands
// may come from, and the push after each message.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
using CommandTest = DesktopTest;

TEST_F(CommandTest, BothFormsOfClearLogReplaceTheLogAndPush) {
  for (const char* text : {R"({"cmd":"clear_log","payload":{}})", R"(["clear_log"])", R"(["clear_log",null])"}) {
    state_.log.replace("something typed\n");
    push_ui_state(state_);
    const auto before = main_->state_pushes();
    command(WindowKind::Main, text);
    EXPECT_EQ(state_.log.text(), log_cleared_text(UiLanguage::EnUs)) << text;
    EXPECT_EQ(main_->state_pushes(), before + 1) << text;
    EXPECT_EQ(main_->last_state()["logText"], std::string(log_cleared_text(UiLanguage::EnUs))) << text;
  }
  // The cleared text follows the language.
  state_.settings().language = "de-DE";
  // The payload may be left out altogether, also in the object form.
  command(WindowKind::Main, R"({"cmd":"clear_log"})");
  EXPECT_EQ(state_.log.text(), log_cleared_text(UiLanguage::DeDe));
  // Without this, the check above would also pass if both languages shared one text.
  EXPECT_NE(log_cleared_text(UiLanguage::DeDe), log_cleared_text(UiLanguage::EnUs));
}

TEST_F(CommandTest, UnreadableMessagesAreLoggedWithoutAnyPush) {
  const std::string prefix(host_message(UiLanguage::EnUs, MessageKey::ipc_parse_failed_prefix));
  // Besides broken JSON, the list holds valid JSON of the wrong shape and objects with a member
  // given twice, even when the repeat is deep inside the payload.
  const char* texts[] = {
      R"({"payload":{}})",                    // no cmd
      R"({"cmd":5})",                         // cmd not a string
      R"({"cmd":null,"payload":{}})",         //
      R"({"cmd":["exit"]})",                  //
      R"({"cmd":"exit","cmd":"clear_log"})",  // duplicated member
      R"({"cmd":"exit","payload":{"a":1,"a":2}})",
      "exit",  // not JSON
      R"({"cmd":"exit"} trailing)",
      "",
      "42",
      R"([5])",
  };
  for (const char* text : texts) {
    const auto before = state_.log.text();
    command(WindowKind::Main, text);
    // ASSERT stops the test here because the substr below would throw if the log had become
    // shorter than before.
    ASSERT_TRUE(state_.log.text().starts_with(before)) << text;
    const auto added = state_.log.text().substr(before.size());
    EXPECT_TRUE(added.starts_with(prefix)) << text << " -> " << added;
    // The added text is the prefix, the error and a line break, so anything longer than the prefix
    // plus one byte holds at least one byte of error text.
    EXPECT_GT(added.size(), prefix.size() + 1) << text << ": the parser's error follows the prefix";
    EXPECT_TRUE(added.ends_with("\n")) << text;
    EXPECT_EQ(added.find('\n'), added.size() - 1) << text << ": one line";
  }
  EXPECT_TRUE(main_->scripts.empty()) << "a message that cannot be read pushes nothing";
  // Several of the refused messages name "exit", so these flags show that no part of an unreadable
  // message is carried out.
  EXPECT_FALSE(state_.exit_requested);
  EXPECT_FALSE(state_.quitting);
}

TEST_F(CommandTest, ReadyResetsTheMainPageOnlyWhenTheMainPageSendsIt) {
  // The settings window has to be open before the first push, so that both pages start with
  // exactly one whole state.
  auto* settings = open_settings();
  ASSERT_NE(settings, nullptr);
  push_ui_state(state_);
  ASSERT_EQ(main_->count(kSetStatePrefix), 1u);
  ASSERT_EQ(main_->count(kSetHomeBackgroundPrefix), 1u);
  ASSERT_EQ(settings->count(kSetStatePrefix), 1u);

  // From another window "ready" only pushes, and nothing changed.
  command(WindowKind::Settings, R"({"cmd":"ready","payload":{}})");
  EXPECT_EQ(main_->count(kSetStatePrefix), 1u);
  EXPECT_EQ(main_->count(kSetHomeBackgroundPrefix), 1u);

  // From the main page both the state and the background are sent again.
  command(WindowKind::Main, R"({"cmd":"ready","payload":{}})");
  EXPECT_EQ(main_->count(kSetStatePrefix), 2u);
  EXPECT_EQ(main_->count(kSetHomeBackgroundPrefix), 2u);
  EXPECT_EQ(settings->count(kSetStatePrefix), 1u) << "the settings page was not reset";

  // "settings_ready" is the settings page's own reset.
  command(WindowKind::Main, R"({"cmd":"settings_ready"})");
  // Sent from the main page, the same command leaves the settings page's count alone.
  EXPECT_EQ(settings->count(kSetStatePrefix), 1u);
  command(WindowKind::Settings, R"({"cmd":"settings_ready"})");
  EXPECT_EQ(settings->count(kSetStatePrefix), 2u);
  EXPECT_EQ(main_->count(kSetStatePrefix), 2u);
  EXPECT_EQ(log_after_start(), "");
}

TEST_F(CommandTest, CommandsFromTheWrongWindowAndCommandsWithoutEffect) {
  // The settings are written first so that there is a file to compare with after each command.
  write_disk(state_.settings());
  const auto file_before = read_text(state_.settings_path);
  const auto settings_before = state_.settings();
  auto picker = std::make_unique<FakeWindow>();
  // The slot takes over ownership in the next line. The plain pointer stays usable only while the
  // slot keeps the window, which is why the loop compares it with the slot's window and never
  // dereferences it.
  auto* picker_window = picker.get();
  state_.slot(WindowKind::ColorPicker).window = std::move(picker);
  auto updater = std::make_unique<FakeWindow>();
  auto* updater_window = updater.get();
  state_.slot(WindowKind::Updater).window = std::move(updater);
  // All four are sent from the main page while a picker and an updater are open, so a command
  // acting on the wrong sender would show up as a new window, changed settings or a closed window.
  const char* texts[] = {
      R"({"cmd":"open_color_picker","payload":{"field":"LinkColor","label":"Link","currentColor":"#666666","defaultColor":"#666666"}})",
      R"({"cmd":"restore_default_colors","payload":{}})",
      R"({"cmd":"picker_cancel","payload":{}})",
      R"({"cmd":"close_updater","payload":{}})",
  };
  for (const char* text : texts) {
    command(WindowKind::Main, text);
    EXPECT_EQ(log_after_start(), "") << text;
    EXPECT_TRUE(factory_.requests.empty()) << text << ": no window is made";
    EXPECT_EQ(state_.settings(), settings_before) << text;
    EXPECT_EQ(read_text(state_.settings_path), file_before) << text;
    EXPECT_EQ(state_.window(WindowKind::ColorPicker), picker_window) << text << ": the picker stays open";
    EXPECT_TRUE(updater_window->visible) << text << ": the updater stays shown";
  }
  EXPECT_EQ(main_->count(kSetStatePrefix), 1u) << "each command ends with a push, sent once while nothing changes";
}

TEST_F(CommandTest, UnknownCommandsAndCopyFailuresAreLogged) {
  // Differs from a real command only in its capitals. The empty name below is likewise readable
  // but unknown, so it is logged with the unknown prefix and not as a parse failure.
  command(WindowKind::Main, R"({"cmd":"Clear_Log","payload":{}})");
  command(WindowKind::Settings, R"({"cmd":"","payload":{}})");
  command(WindowKind::Updater, R"(["launch_rockets",{"count":3}])");
  command(WindowKind::Main, R"({"cmd":"copy_failed","payload":{}})");
  // Comparing the whole added log checks the order too, and that each message left exactly one
  // line. copy_failed is a known command, so its line carries no command name.
  EXPECT_EQ(log_after_start(),
            line(MessageKey::unknown_ipc_prefix, "Clear_Log") + line(MessageKey::unknown_ipc_prefix, "") +
                line(MessageKey::unknown_ipc_prefix, "launch_rockets") + line(MessageKey::copy_failed));
  EXPECT_EQ(main_->last_state()["logText"], state_.log.text()) << "the log line reaches the page in the same command";
}

TEST_F(CommandTest, SiteLinksOpenTheSiteAndNothingWithoutOne) {
  struct Case {
    const char* base;
    const char* language;
    const char* text;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"https://example.org", "en-US", R"({"cmd":"open_brand_url","payload":{}})", {"https://example.org"}},
      {"", "en-US", R"({"cmd":"open_brand_url","payload":{}})", {}},
  };
  for (const auto& c : cases) {
    state_.site_base_url = c.base;
    state_.settings().language = c.language;
    // The log goes back to its initial text so that log_after_start() sees this case's lines
    // alone.
    state_.log.replace(std::string(log_initial_text(UiLanguage::EnUs)));
    opened_urls_.clear();
    command(WindowKind::Main, c.text);
    EXPECT_EQ(opened_urls_, c.opened) << c.base << " " << c.text;
    EXPECT_EQ(log_after_start(), "") << c.base << " " << c.text;
  }

  // A browser that fails to start is logged; without a site nothing is tried.
  state_.settings().language = "en-US";
  // The url is recorded before the failure is returned, so a failed attempt can be told from no
  // attempt.
  state_.services.open_url = [this](std::string_view url) -> Result<void> {
    opened_urls_.emplace_back(url);
    return Error("no browser");
  };
  opened_urls_.clear();
  // With the failing opener in place, an empty log shows that it was not even called when there is
  // no site.
  state_.site_base_url = "";
  command(WindowKind::Main, R"({"cmd":"open_brand_url","payload":{}})");
  EXPECT_TRUE(opened_urls_.empty());
  EXPECT_EQ(log_after_start(), "");
  state_.site_base_url = "https://example.org";
  command(WindowKind::Main, R"({"cmd":"open_brand_url","payload":{}})");
  EXPECT_EQ(opened_urls_, std::vector<std::string>{"https://example.org"});
  EXPECT_EQ(log_after_start(), line(MessageKey::open_brand_failed_prefix, "no browser"));
}

// The guide is the program's own page, whatever the site: served by the
// running service on 127.0.0.1, else opened from a file.
TEST_F(CommandTest, LanGuideOpensFromTheServiceOrFromAFile) {
  const char* guide = R"({"cmd":"open_fix_lan_guide","payload":{}})";
  struct Case {
    const char* site;
    const char* language;
    bool running;
    const char* root_tag;  // of the page written to a file, when stopped
  };
  // Site and no site are each paired with a running and a stopped service, so only the service can
  // decide between url and file.
  const Case cases[] = {
      {"https://example.org", "ja-JP", true, ""},
      {"", "en-US", true, ""},
      {"", "de-DE", false, R"(<html lang="de" data-lang="de-DE">)"},
      {"https://example.org", "zh-CN", false, R"(<html lang="zh-CN" data-lang="zh-CN">)"},
  };
  for (const auto& c : cases) {
    state_.site_base_url = c.site;
    state_.settings().language = c.language;
    // Stopping comes before the port changes, so every case starts from the same state, whatever
    // the last one left running.
    stop_web_service(state_);
    if (c.running) {
      // The expected url is built from this same setting, since the port differs from run to run.
      // For ja-JP it ends in /help/lan?lang=ja-JP.
      state_.settings().port = free_loopback_port();
      ASSERT_TRUE(start_web_service(state_).ok());
    }
    state_.log.replace(std::string(log_initial_text(UiLanguage::EnUs)));
    opened_urls_.clear();
    opened_pages_.clear();
    command(WindowKind::Main, guide);
    const std::string label = std::string(c.language) + (c.running ? " running" : " stopped");
    if (c.running) {
      EXPECT_EQ(opened_urls_, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(state_.settings().port) +
                                                       "/help/lan?lang=" + c.language})
          << label;
      EXPECT_TRUE(opened_pages_.empty()) << label;
    } else {
      EXPECT_TRUE(opened_urls_.empty()) << label;
      // ASSERT guards the indexing of the first page below.
      ASSERT_EQ(opened_pages_.size(), 1u) << label;
      EXPECT_EQ(opened_pages_[0].first, "lan-guide.html");
      // The two tags differ on purpose: German has the short "de" in lang and the full "de-DE" in
      // data-lang, while Chinese keeps "zh-CN" in both.
      EXPECT_NE(opened_pages_[0].second.find(c.root_tag), std::string::npos) << label;
    }
    EXPECT_EQ(log_after_start(), "") << label;
  }

  // A page that cannot be written or opened is logged.
  stop_web_service(state_);
  state_.settings().language = "en-US";
  state_.log.replace(std::string(log_initial_text(UiLanguage::EnUs)));
  // The service was stopped above, so the command takes the file route and meets this error. It is
  // logged with the same prefix as a browser that fails to start.
  open_local_page_error_ = "read-only file system";
  command(WindowKind::Main, guide);
  EXPECT_EQ(log_after_start(), line(MessageKey::open_brand_failed_prefix, "read-only file system"));
}

}  // namespace
}  // namespace quillbox
