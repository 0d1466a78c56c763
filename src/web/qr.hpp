#pragma once

#include <string>
#include <string_view>

namespace quillbox {

// The SVG markup (one line, no XML declaration) of the QR code of `text`'s
// bytes: error correction level M, the smallest version that holds them,
// segment modes and mask chosen automatically. Each module is 10 units with a
// quiet zone of 30 units on every side, and every dark module is a rect of its
// own, row by row. The empty text when `text` does not fit in any version.
std::string build_qr_svg(std::string_view text);

}  // namespace quillbox
