/*
 * Keeps the log text together with a record of how the page's copy differs from it, so that the
 * page can be sent the difference alone. Cuts that reach bytes the page already has lower sent_
 * and add their UTF-16 length to cut_start_ or cut_end_; whatever lies past sent_ is still to be
 * sent. take_change() reports this and at once counts the page as up to date, so its result has to
 * be delivered.
 */
#include "desktop/log_mirror.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace quillbox {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of `text` without its last `count` scalar values (0 when it
// holds fewer). Continuation bytes belong to the character they follow.
std::size_t length_without_last(std::string_view text, std::uint64_t count) {
  std::size_t end = text.size();
  for (; count > 0 && end > 0; --count) {
    // For "aé" (3 bytes) and a count of 1, end goes to 2, then back over the continuation byte to
    // 1, which leaves "a".
    --end;
    while (end > 0 && is_continuation_byte(text[end])) --end;
  }
  return end;
}

// Host texts may carry bytes from the system (paths, error texts); the page
// counts in UTF-16, which only valid UTF-8 maps onto exactly.
void append_valid_utf8(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    out += text;
    return;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto scalar = next_scalar(text, pos)) {
      append_utf8(out, *scalar);
    } else {
      // One unreadable byte becomes one U+FFFD, and decoding tries again at the next byte.
      append_utf8(out, U'\uFFFD');
      ++pos;
    }
  }
}

}  // namespace

LogMirror::LogMirror(std::string_view text) {
  append_valid_utf8(text_, text);
  bound();
}

void LogMirror::append(std::string_view text) {
  append_valid_utf8(text_, text);
  bound();
}

void LogMirror::append_line(std::string_view line) {
  append_valid_utf8(text_, line);
  text_ += '\n';
  bound();
}

void LogMirror::mirror_input(std::string_view text, std::uint64_t deleted) {
  cut_end(length_without_last(text_, deleted));
  append(text);
}

void LogMirror::replace(std::string_view text) {
  std::string fresh;
  append_valid_utf8(fresh, text);
  text_ = std::move(fresh);
  // bound() may add to the cut counts, so they are reset after it.
  bound();
  replaced_ = true;
  sent_ = 0;
  cut_start_ = 0;
  cut_end_ = 0;
}

void LogMirror::cut_end(std::size_t new_size) {
  // Bytes past sent_ never reached the page and go uncounted: with "abcdef", sent_ 4 and a new
  // size of 3, only "d" is added to cut_end_.
  if (new_size < sent_) {
    cut_end_ += count_utf16_units(std::string_view(text_).substr(new_size, sent_ - new_size));
    sent_ = new_size;
  }
  text_.resize(new_size);
}

void LogMirror::cut_start(std::size_t bytes) {
  const std::size_t from_sent = std::min(bytes, sent_);
  cut_start_ += count_utf16_units(std::string_view(text_).substr(0, from_sent));
  sent_ -= from_sent;
  text_.erase(0, bytes);
}

void LogMirror::bound() {
  if (text_.size() <= kLogMirrorLimitBytes) return;
  // At 120,001 bytes start is 60,001; moving on past continuation bytes keeps a character from
  // being split.
  std::size_t start = text_.size() - kLogMirrorKeepBytes;
  while (start < text_.size() && is_continuation_byte(text_[start])) ++start;
  cut_start(start);
}

LogChange LogMirror::take_change() {
  LogChange change;
  change.replaced = replaced_;
  // After a replacement the counts and appended keep their defaults, and the caller takes text()
  // instead.
  if (!replaced_) {
    change.cut_start = cut_start_;
    change.cut_end = cut_end_;
    change.appended = std::string_view(text_).substr(sent_);
  }
  mark_sent();
  return change;
}

void LogMirror::mark_sent() {
  replaced_ = false;
  sent_ = text_.size();
  cut_start_ = 0;
  cut_end_ = 0;
}

}  // namespace quillbox
