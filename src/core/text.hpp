#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillbox {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values beyond U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes the scalar value starting at byte `pos` of valid UTF-8 and moves
// `pos` past it; nothing at the end or on a malformed sequence.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t scalar);

// Valid UTF-8 as Unicode scalar values and back.
std::u32string to_u32(std::string_view text);
std::string to_utf8(std::u32string_view text);

// Lengths of valid UTF-8 text in Unicode scalar values and in UTF-16 units.
std::size_t count_scalars(std::string_view text);
std::size_t count_utf16_units(std::string_view text);

// Removes leading and trailing characters with the Unicode White_Space
// property.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
bool is_unicode_white_space(char32_t c);

// The full Unicode lower-case mapping of the root locale (one character may
// become several, and a final capital sigma becomes ς).
std::string to_lower_full(std::string_view text);

std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Reads an optional "+" followed by decimal digits as an unsigned 64-bit
// number; nothing for any other text or an overflow.
std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text);

}  // namespace quillbox
