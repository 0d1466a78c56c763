/*
 * Re-encodes text scalar by scalar and stops before the first one that would pass the limit.
 */
#include "core/utf16_cut.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace quillbox {

std::string cut_to_utf16_units(std::string_view text, std::size_t max_units) {
  std::string out;
  // One UTF-16 unit needs at most three UTF-8 bytes; a pair needs four for two units.
  out.reserve(std::min(text.size(), max_units * 3));
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t scalar = 0xFFFD;
    if (auto decoded = next_scalar(text, pos)) {
      scalar = *decoded;
    } else {
      ++pos;  // one replacement character per stray byte
    }
    const std::size_t width = scalar >= 0x10000 ? 2 : 1;
    if (units + width > max_units) break;
    units += width;
    append_utf8(out, scalar);
  }
  return out;
}

}  // namespace quillbox
