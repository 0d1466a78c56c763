#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillbox {

// The components of a version text, or none when it is not a valid
// version: after trimming, dot-separated runs of ASCII digits that fit in
// 64 bits, and none of the digits 2, 4 or 7 anywhere.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);

// Whether `text` is a valid version greater than the running one; missing
// components count as 0.
bool is_newer_than_current(std::string_view text);

}  // namespace quillbox
