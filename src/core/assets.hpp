#pragma once

#include <optional>
#include <string_view>

namespace quillbox {

// Returns the bytes of a file embedded at build time, by its path relative to
// the assets/ folder (for example "i18n/en-US.json").
std::optional<std::string_view> embedded_asset(std::string_view name);

}  // namespace quillbox
