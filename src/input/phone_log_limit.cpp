/*
 * Decides which of a phone's log lines pass in each one-second window and reports the number
 * dropped once that window is over.
 */
#include "input/phone_log_limit.hpp"

#include <utility>

namespace quillbox {

void PhoneLogLimit::roll() {
  const auto now = clock_();
  if (window_open_ && now - window_start_ < std::chrono::seconds(1)) return;
  window_open_ = true;
  window_start_ = now;
  lines_ = 0;
  bytes_ = 0;
  dropped_ended_ += std::exchange(dropped_, 0);
}

bool PhoneLogLimit::admit(std::size_t bytes) {
  roll();
  // bytes_ never exceeds the limit, so this subtraction cannot wrap, whereas bytes_ + bytes could.
  if (lines_ < kPhoneLogLinesPerSecond && bytes <= kPhoneLogBytesPerSecond - bytes_) {
    ++lines_;
    bytes_ += bytes;
    return true;
  }
  ++dropped_;
  return false;
}

std::uint64_t PhoneLogLimit::take_dropped() {
  // Rolls only after a drop, so asking for the count does not open the first window.
  if (dropped_ > 0) roll();
  return std::exchange(dropped_ended_, 0);
}

void post_dropped_phone_logs(PhoneLogLimit& limit, const EventSender& events) {
  if (const auto dropped = limit.take_dropped(); dropped > 0) events.send(app_event::LogLinesDropped{dropped});
}

void post_phone_log(PhoneLogLimit& limit, const EventSender& events, std::string line) {
  const bool admitted = limit.admit(line.size());
  post_dropped_phone_logs(limit, events);
  if (admitted) events.send(app_event::LogLine{std::move(line)});
}

}  // namespace quillbox
