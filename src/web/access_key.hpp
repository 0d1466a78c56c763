#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillbox {

// The secret a phone must present to use the server: 128 random bits in
// base64url, created once and kept readable by the user only.
Result<std::string> load_or_create_access_key(const std::filesystem::path& data_dir);

// Whether a candidate equals the key, in time independent of the content.
bool access_key_matches(std::string_view candidate, std::string_view key);

// Whether a text has the form of an access key (22 base64url characters).
bool is_access_key_text(std::string_view text);

}  // namespace quillbox
