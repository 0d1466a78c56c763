#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "app/app_event.hpp"

namespace quillbox {

// What one phone may put into the PC's log in a second: its "log" messages
// and the lines about frames that could not be read. The rest is dropped
// and counted, and the count becomes one line of its own.
inline constexpr std::uint64_t kPhoneLogLinesPerSecond = 20;
inline constexpr std::size_t kPhoneLogBytesPerSecond = 16 * 1024;

// Counts one phone's log lines in windows of one second, the first window
// starting with its first line.
class PhoneLogLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PhoneLogLimit(std::function<Clock::time_point()> clock = [] { return Clock::now(); })
      : clock_(std::move(clock)) {}

  // Whether a line of `bytes` may go into the log now; counts it when not.
  bool admit(std::size_t bytes);

  // The lines dropped in windows that have ended, once; 0 when none.
  std::uint64_t take_dropped();

 private:
  void roll();

  std::function<Clock::time_point()> clock_;
  Clock::time_point window_start_{};
  bool window_open_ = false;
  std::uint64_t lines_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;        // in the current window
  std::uint64_t dropped_ended_ = 0;  // in windows that have ended
};

// Sends `line` as a LogLine when the phone's limit lets it through, after
// the count of lines dropped before it.
void post_phone_log(PhoneLogLimit& limit, const EventSender& events, std::string line);

// Sends the count of the phone's dropped lines once their second is over.
void post_dropped_phone_logs(PhoneLogLimit& limit, const EventSender& events);

}  // namespace quillbox
