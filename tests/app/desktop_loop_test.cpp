// The desktop loop's order: one event at a time, and nothing after the end.

#include <gtest/gtest.h>

#include "desktop/desktop_loop.hpp"
#include "desktop/fake_desktop.hpp"

namespace quillbox {
namespace {

// Raw string literals keep the JSON readable. The tests wrap them in std::string on every send,
// since on_page_message is handed a string and not a view.
constexpr std::string_view kBrowse = R"({"cmd":"browse_background","payload":null})";
constexpr std::string_view kExit = R"({"cmd":"exit","payload":null})";

// The base fixture supplies the state and the fake main window. This class adds a loop whose end
// callback counts in ends_, and a picker that counts in dialogs_, so a test can tell a handler
// that ran from one that was dropped.
class DesktopLoopTest : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // The loop drops events until it has a state, so without this step the tests using loop_ would
    // see nothing happen.
    loop_.attach(state_);
  }

  // The file dialog runs `during` the way a modal dialog's own loop
  // dispatches events, and is then cancelled.
  void dialog_dispatches(std::function<void()> during) {
    // The picker keeps its own copy of `during`, so the function outlives this call. What a test's
    // lambda captures by reference must still live when the dialog opens.
    state_.services.pick_file = [this, during](const std::string&, const std::string&,
                                               const std::vector<std::string>&) {
      ++dialogs_;
      during();
      return std::optional<std::filesystem::path>{};
    };
  }

  int ends_ = 0;
  int dialogs_ = 0;
  DesktopLoop loop_{[this] { ++ends_; }};
};

TEST_F(DesktopLoopTest, EventDuringAHandlerRunsAfterIt) {
  bool visible_inside = false;
  dialog_dispatches([&] {
    loop_.on_window_event(WindowKind::Main, WindowEventKind::CloseRequested);
    // Sampled right after the close request is posted and while the browse handler is still
    // running, so a loop that handled the request at once would leave false here.
    visible_inside = main_->visible;
  });
  loop_.on_page_message(WindowKind::Settings, std::string(kBrowse));
  EXPECT_EQ(dialogs_, 1);
  EXPECT_TRUE(visible_inside) << "the close request ran inside the dialog";
  EXPECT_FALSE(main_->visible) << "the close request was lost";
}

TEST_F(DesktopLoopTest, EventsQueuedDuringAHandlerRunInOrder) {
  dialog_dispatches([&] {
    loop_.on_window_event(WindowKind::Main, WindowEventKind::CloseRequested);
    // Close then show must end visible with one hide. In the reverse order the window would end
    // hidden, and a lost close request would leave hide_calls at 0.
    loop_.show_main();
  });
  loop_.on_page_message(WindowKind::Settings, std::string(kBrowse));
  EXPECT_EQ(main_->hide_calls, 1);
  EXPECT_TRUE(main_->visible) << "show ran before the close request";
}

TEST_F(DesktopLoopTest, ExitEndsOnceAndDropsWhatFollows) {
  struct Case {
    const char* what;
    std::function<void(DesktopLoop&)> exit;
  };
  // The first case ends the loop directly. The second opens the dialog, whose function queues an
  // exit followed by show_main, so the show is already waiting when the exit runs.
  const Case cases[] = {
      {"exit command", [](DesktopLoop& loop) { loop.on_page_message(WindowKind::Main, std::string(kExit)); }},
      {"exit queued behind a dialog",
       [](DesktopLoop& loop) { loop.on_page_message(WindowKind::Settings, std::string(kBrowse)); }},
  };
  for (const auto& c : cases) {
    ends_ = 0;
    main_->present_calls = 0;
    DesktopLoop loop([this] { ++ends_; });
    loop.attach(state_);
    // Both cases share state_, so the flags are cleared to keep the first exit from deciding the
    // second case.
    state_.exit_requested = false;
    state_.quitting = false;
    dialog_dispatches([&] {
      loop.on_page_message(WindowKind::Main, std::string(kExit));
      loop.show_main();
    });
    c.exit(loop);
    EXPECT_TRUE(loop.ended()) << c.what;
    EXPECT_EQ(ends_, 1) << c.what;
    // Scripts may have been sent before the end, so the later check is against this count and not
    // against zero.
    const auto scripts = main_->scripts.size();
    loop.show_main();
    loop.tick();
    loop.on_page_message(WindowKind::Main, std::string(kExit));
    EXPECT_EQ(ends_, 1) << c.what;
    EXPECT_EQ(main_->present_calls, 0) << c.what;
    EXPECT_EQ(main_->scripts.size(), scripts) << c.what;
  }
}

TEST_F(DesktopLoopTest, EventsBeforeAttachAreDropped) {
  // This loop is never attached. It counts in the same ends_ as loop_, which gets no events here,
  // so a count above 0 could come only from this one.
  DesktopLoop loop([this] { ++ends_; });
  loop.show_main();
  loop.on_page_message(WindowKind::Main, std::string(kExit));
  EXPECT_EQ(main_->present_calls, 0);
  EXPECT_EQ(ends_, 0);
  EXPECT_FALSE(loop.ended());
}

}  // namespace
}  // namespace quillbox
