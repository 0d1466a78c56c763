#pragma once

#include <string_view>

namespace quillbox::build_info {

// The running version, compared with update offers.
inline constexpr std::string_view kVersion = "1.33";

// The product web site; the About tab and the help links point here.
inline constexpr std::string_view kSiteBaseUrl = "https://quillbox.app";

// Days between automatic update checks.
inline constexpr int QUILLBOX_UPDATE_CHECK_INTERVAL_DAYS = 7;

}  // namespace quillbox::build_info
