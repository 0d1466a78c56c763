#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace quillbox {

// Objects keep their members in insertion order everywhere in the program.
using Json = nlohmann::ordered_json;

// Deepest nesting of objects and arrays any input may have.
inline constexpr int kMaxJsonDepth = 128;

// The one strict reader for every JSON input: exactly one value surrounded
// only by white space, no byte order mark, no NUL byte, no duplicate keys
// (the error names the key), nesting at most kMaxJsonDepth levels. Error
// texts end with "at line L column C".
Result<Json> parse_json(std::string_view text);

// Renders a value the way the program's files are laid out: two-space
// indent, UTF-8 as is (no escaping of non-ASCII), no trailing newline.
std::string to_pretty_json(const Json& value);

// Compact form for messages to pages and phones.
std::string to_compact_json(const Json& value);

// A single-precision value as a JSON number that prints with its shortest
// decimal form and always with a fractional part (880.0, 760.5).
Json json_f32(float value);

// Short English name of a value's JSON type, for error texts.
std::string_view json_type_name(const Json& value);

// Strict typed readers: a wrong JSON type, a fraction for an integer or a
// number out of the type's range is an error naming the field. -0 is
// negative for the unsigned readers and 0 for the signed one.
Result<std::uint8_t> read_u8(const Json& value, std::string_view field);
Result<std::uint16_t> read_u16(const Json& value, std::string_view field);
Result<std::uint64_t> read_u64(const Json& value, std::string_view field);
Result<std::int32_t> read_i32(const Json& value, std::string_view field);
Result<float> read_f32(const Json& value, std::string_view field);
Result<bool> read_bool(const Json& value, std::string_view field);
Result<std::string> read_string(const Json& value, std::string_view field);

}  // namespace quillbox
