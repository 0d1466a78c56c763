#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillbox {

// Well-formed UTF-8 of at most `max_units` UTF-16 code units: each byte
// that is not part of a well-formed sequence becomes U+FFFD, and the text is
// cut at a character boundary, so a character needing a surrogate pair is
// either kept whole or dropped.
std::string cut_to_utf16_units(std::string_view text, std::size_t max_units);

}  // namespace quillbox
