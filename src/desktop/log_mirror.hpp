#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillbox {

// Above this many bytes after any change the log is cut...
inline constexpr std::size_t kLogMirrorLimitBytes = 120'000;
// ...keeping at most this many bytes from its end.
inline constexpr std::size_t kLogMirrorKeepBytes = 60'000;

// How the log changed since the main page last got it, in what a page
// counts (UTF-16 units), so the page can follow without the whole text.
struct LogChange {
  bool replaced = false;        // the page must take the whole text
  std::uint64_t cut_start = 0;  // units to drop from the start of the page's text
  std::uint64_t cut_end = 0;    // then units to drop from its end
  std::string_view appended;    // then text to add
  bool empty() const { return !replaced && cut_start == 0 && cut_end == 0 && appended.empty(); }
};

// The main window's log: log lines and the phones' received text, as valid
// UTF-8 that never grows beyond kLogMirrorLimitBytes. Whenever a change
// leaves it longer, everything before the first character boundary at or
// after (length - kLogMirrorKeepBytes) is dropped.
class LogMirror {
 public:
  explicit LogMirror(std::string_view text = {});

  const std::string& text() const { return text_; }

  // Appends `line` and one "\n".
  void append_line(std::string_view line);

  // Received input: removes the last `deleted` characters (Unicode scalar
  // values; all of them when the log holds fewer, header and earlier lines
  // included), then appends `text`.
  void mirror_input(std::string_view text, std::uint64_t deleted);

  // Clearing, or a placeholder in another language.
  void replace(std::string_view text);

  // What changed since the last call, or since mark_sent(); the view lives
  // until the next change.
  LogChange take_change();
  // The page got the whole text.
  void mark_sent();

 private:
  void append(std::string_view text);
  void cut_start(std::size_t bytes);
  void cut_end(std::size_t new_size);
  void bound();

  std::string text_;
  // The page holds: cut_start_ units the log no longer has, then the first
  // sent_ bytes of text_, then cut_end_ units the log no longer has.
  std::size_t sent_ = 0;
  std::uint64_t cut_start_ = 0;
  std::uint64_t cut_end_ = 0;
  bool replaced_ = true;
};

}  // namespace quillbox
