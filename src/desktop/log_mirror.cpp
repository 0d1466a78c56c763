#include "desktop/log_mirror.hpp"

namespace quillbox {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of `text` without its last `count` scalar values (0 when it
// holds fewer). Continuation bytes belong to the character they follow.
std::size_t length_without_last(std::string_view text, std::uint64_t count) {
  std::size_t end = text.size();
  for (; count > 0 && end > 0; --count) {
    --end;
    while (end > 0 && is_continuation_byte(text[end])) --end;
  }
  return end;
}

}  // namespace

void append_log(std::string& log, std::string_view text) {
  log += text;
  log += '\n';
}

void mirror_received_input(std::string& log, std::string_view text, std::uint64_t deleted) {
  log.resize(length_without_last(log, deleted));
  log += text;
  if (log.size() <= kLogMirrorLimitBytes) return;
  std::size_t start = log.size() - kLogMirrorKeepBytes;
  while (start < log.size() && is_continuation_byte(log[start])) ++start;
  log.erase(0, start);
}

}  // namespace quillbox
