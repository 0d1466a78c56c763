#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillbox {

// The secret the phone link is encrypted with: 32 random bytes in unpadded
// base64url (43 characters), created once and kept readable by the user
// only. It reaches a phone only in the address's fragment, which browsers
// never send. A stored key of another form (such as the shorter key of
// earlier versions) is replaced once by a new one.
Result<std::string> load_or_create_access_key(const std::filesystem::path& data_dir);

// A new key in place of the stored one.
Result<std::string> replace_access_key(const std::filesystem::path& data_dir);

// Whether a text has the form of an access key.
bool is_access_key_text(std::string_view text);

// The key's 32 bytes; nullopt for a text that is not a key.
std::optional<std::string> access_key_bytes(std::string_view text);

}  // namespace quillbox
