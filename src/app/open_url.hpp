#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillbox {

inline constexpr std::string_view kUnsupportedUrlScheme = "unsupported url scheme";

// Hands a URI to the desktop's default application for it.
using UriLauncher = std::function<Result<void>(const std::string& uri)>;

// Opens a web address. It must begin with "https://" or "http://" (exact,
// case-sensitive); anything else is refused with kUnsupportedUrlScheme and
// nothing is opened. Otherwise the address goes to the launcher unchanged.
Result<void> open_url(std::string_view url, const UriLauncher& launcher);

}  // namespace quillbox
