#pragma once

#include <string>
#include <string_view>

namespace quillbox {

// Standard base64 (RFC 4648 section 4, padded).
std::string base64_encode(std::string_view bytes);

// The URL-safe alphabet without padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);

}  // namespace quillbox
