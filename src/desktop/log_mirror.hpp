#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillbox {

// The main window's log text is UTF-8. Received text is mirrored into it
// as typed; the mirror keeps it bounded, nothing else does.

// Above this many bytes after received text the log is cut...
inline constexpr std::size_t kLogMirrorLimitBytes = 120'000;
// ...keeping at most this many bytes from its end.
inline constexpr std::size_t kLogMirrorKeepBytes = 60'000;

// Appends `text` and one "\n". Never trims or formats anything.
void append_log(std::string& log, std::string_view text);

// Mirrors received input into the log: removes the last `deleted`
// characters (Unicode scalar values; all of them when the log holds fewer,
// header and earlier lines included), appends `text`, and when the log is
// then longer than kLogMirrorLimitBytes drops everything before the first
// character boundary at or after (length - kLogMirrorKeepBytes).
// The caller sets the input-activity time.
void mirror_received_input(std::string& log, std::string_view text, std::uint64_t deleted);

}  // namespace quillbox
