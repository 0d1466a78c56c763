#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace quillbox {

// Whether `signature_base64` (standard base64, surrounding spaces ignored)
// is the Ed25519 signature of the file's bytes by the key in
// `public_key_pem`; false also for a malformed signature. An error when the
// key or the file cannot be read.
Result<bool> update_signature_valid(const std::filesystem::path& file, std::string_view signature_base64,
                                    std::string_view public_key_pem);

// Checks that `signature_base64` (standard base64, surrounding spaces
// ignored) is the Ed25519 signature of the file's bytes by the key in
// `public_key_pem`. Any signature that is absent, malformed or made by
// another key is "update exe signature mismatch".
Result<void> verify_update_signature(const std::filesystem::path& file, std::string_view signature_base64,
                                     std::string_view public_key_pem);

}  // namespace quillbox
