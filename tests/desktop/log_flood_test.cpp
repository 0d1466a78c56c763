// Phones that send more log lines than anyone can read: what reaches the
// main window's log, and what the log and the page keep up with.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fake_desktop.hpp"
#include "input/input_engine.hpp"
#include "input/phone_log_limit.hpp"
#include "support/recording_keyboard.hpp"

namespace quillbox {
namespace {

using namespace std::chrono_literals;
using testing::DesktopTest;
using testing::kSetStatePrefix;
using testing::kUpdateStatePrefix;

// Sends frames from made-up phones through a real InputEngine and reads what arrives in the
// desktop's log and on the main page. log_frame() builds the JSON a phone would send, send() hands
// it to the engine under one phone's PhoneInput, and the tests call run_tick() before they look at
// the log. Time for the phones' limits stands still until a test moves phone_clock_, so the end of
// a second is exact and not a matter of how fast the test runs.
std::string log_frame(const std::string& message) {
  Json frame = Json::object();
  frame["type"] = "log";
  frame["message"] = message;
  return to_compact_json(frame);
}

class LogFloodTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    engine_ = std::make_unique<InputEngine>(events_, InputTools{keyboard_, nullptr, keyboard_->sleeper()},
                                            AppConfig::defaults());
    // Starting from an empty log lets the tests count lines without subtracting a greeting.
    state_.log.replace("");
  }

  // A phone whose seconds pass when the test says so.
  PhoneInput& phone(std::size_t index) {
    // Phones are made on demand up to the index asked for. They sit behind unique_ptr, so a
    // returned reference stays valid when the vector grows. Every phone has its own limit, but all
    // limits read the same phone_clock_.
    while (phones_.size() <= index) {
      phones_.emplace_back(std::make_unique<PhoneInput>());
      phones_.back()->log_limit = PhoneLogLimit([this] { return phone_clock_; });
    }
    return *phones_[index];
  }

  void send(std::size_t from, const std::string& frame) { engine_->handle_client_text(phone(from), frame); }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    const auto& text = state_.log.text();
    std::size_t start = 0;
    // Only text that ends in a line break counts as a line; anything after the last break is left
    // out.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  static std::string dropped_line(std::uint64_t count) {
    return std::string(host_message(UiLanguage::EnUs, MessageKey::phone_log_dropped_prefix)) + std::to_string(count);
  }

  std::shared_ptr<testing::RecordingKeyboard> keyboard_ = std::make_shared<testing::RecordingKeyboard>();
  std::unique_ptr<InputEngine> engine_;
  std::vector<std::unique_ptr<PhoneInput>> phones_;
  PhoneLogLimit::Clock::time_point phone_clock_ = PhoneLogLimit::Clock::time_point{} + 1h;
};

// Within one second a phone gets kPhoneLogLinesPerSecond lines or
// kPhoneLogBytesPerSecond bytes into the log, whichever ends first; the rest
// is counted, and the count is one line once the second is over.
TEST_F(LogFloodTest, APhoneLogsAtMostItsShareASecond) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::size_t kept;
  };
  auto many = [](std::size_t count, const std::string& frame) { return std::vector<std::string>(count, frame); };
  const std::string kilobyte(1000, 'k');
  // The kept count of the long lines is a rounded-down division, because a line goes into the log
  // whole or not at all. The refused input frame asks for one backspace more than kMaxBackspaces.
  const Case cases[] = {
      {"a few lines all pass", many(5, log_frame("hello")), 5},
      {"short lines: the line count ends it", many(100, log_frame("hello")), kPhoneLogLinesPerSecond},
      {"long lines: the byte count ends it", many(10'000, log_frame(kilobyte)),
       kPhoneLogBytesPerSecond / kilobyte.size()},
      {"frames that cannot be read count the same", many(30, "{not json"), kPhoneLogLinesPerSecond},
      {"so do refused input frames",
       many(30, R"({"type":"input","text":"","backspace":)" + std::to_string(kMaxBackspaces + 1) + "}"),
       kPhoneLogLinesPerSecond},
      {"a line longer than a second's share never passes", many(3, log_frame(std::string(20'000, 'x'))), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New phones bring fresh limits, so one case's used-up share or untold count cannot leak into
    // the next.
    phones_.clear();
    state_.log.replace("");
    for (const auto& frame : c.frames) send(0, frame);
    run_tick(state_);
    auto lines = log_lines();
    EXPECT_EQ(lines.size(), c.kept);
    const bool any_dropped = c.frames.size() > c.kept;

    // A second later the phone's next frame, of any kind, brings the count.
    phone_clock_ += 1s;
    // The reset frame adds no line of its own, so the one extra line can only be the count. For
    // 100 short lines with 20 kept it ends in 80.
    send(0, R"({"type":"reset"})");
    run_tick(state_);
    lines = log_lines();
    if (any_dropped) {
      ASSERT_EQ(lines.size(), c.kept + 1);
      EXPECT_EQ(lines.back(), dropped_line(c.frames.size() - c.kept));
    } else {
      EXPECT_EQ(lines.size(), c.kept);
    }
    send(0, log_frame("after"));
    run_tick(state_);
    EXPECT_EQ(log_lines().back(), "after") << "the count is told once";
  }
}

TEST_F(LogFloodTest, TheSecondStartsAtAPhonesFirstLineAndEachPhoneHasItsOwn) {
  // Lines a0 to a24 are sent and the first 20 pass, so a19 is the last one kept and five are
  // dropped.
  for (int i = 0; i < 25; ++i) send(0, log_frame("a" + std::to_string(i)));
  // At 999 ms the second is still running, so "late" becomes the sixth dropped line, while the
  // other phone's first line passes.
  phone_clock_ += 999ms;
  send(0, log_frame("late"));
  send(1, log_frame("other phone"));
  run_tick(state_);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), kPhoneLogLinesPerSecond + 1);
  EXPECT_EQ(lines[kPhoneLogLinesPerSecond - 1], "a19");
  EXPECT_EQ(lines.back(), "other phone");

  phone_clock_ += 1ms;
  send(0, log_frame("next second"));
  run_tick(state_);
  lines = log_lines();
  // The 21 earlier lines are joined by the count and the new line, which makes 23. The count comes
  // first, so it stands just before "next second".
  ASSERT_EQ(lines.size(), kPhoneLogLinesPerSecond + 3);
  EXPECT_EQ(lines[lines.size() - 2], dropped_line(6));
  EXPECT_EQ(lines.back(), "next second");
}

// Ten megabytes of lines from many phones: the log never grows past its
// limit, the page gets changes that stay small, and Clear clears.
TEST_F(LogFloodTest, AFloodKeepsTheLogBoundedAndClearWorks) {
  // The page gets its whole state once here, so that everything later can travel as changes.
  push_ui_state(state_);
  const std::string line(999, 'f');
  std::size_t largest_update = 0;
  // 50 rounds of 20 phones with 10 lines each are 10,000 lines, about 1,000 bytes apiece with the
  // line break.
  for (int second = 0; second < 50; ++second) {
    for (std::size_t from = 0; from < 20; ++from) {
      for (int i = 0; i < 10; ++i) send(from, log_frame(line));
    }
    phone_clock_ += 1s;
    advance(200ms);
    run_tick(state_);
    // Checked in every round, since a log that outgrew the limit for a while could be small again
    // at the end.
    ASSERT_LE(state_.log.text().size(), kLogMirrorLimitBytes) << "second " << second;
    for (const auto& script : main_->scripts_with(kUpdateStatePrefix))
      largest_update = std::max(largest_update, script.size());
  }
  // The extra 200 bytes leave room for the script around the text and for line breaks, which take
  // two characters each once escaped in JSON.
  EXPECT_LE(largest_update, kLogMirrorLimitBytes + 200);
  // Still the single whole state from the start: no round fell back to sending everything.
  EXPECT_EQ(main_->count(kSetStatePrefix), 1u);
  EXPECT_EQ(main_->last_state()["logText"], state_.log.text());

  command(WindowKind::Main, R"({"cmd":"clear_log","payload":{}})");
  EXPECT_EQ(main_->last_argument(kUpdateStatePrefix)["logText"], std::string(log_cleared_text(UiLanguage::EnUs)));
  EXPECT_EQ(main_->last_state()["logText"], std::string(log_cleared_text(UiLanguage::EnUs)));
}

}  // namespace
}  // namespace quillbox
