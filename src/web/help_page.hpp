#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "i18n/language.hpp"

namespace quillbox {

// Where the program's own server serves the LAN troubleshooting guide. It
// needs no access key and carries none, so it can be opened from any link.
inline constexpr std::string_view kLanGuidePath = "/help/lan";
// Its file name when it is opened from the disk.
inline constexpr std::string_view kLanGuideFileName = "lan-guide.html";

// The guide page (one file with the texts of every UI language) set to
// open in `language`; a "lang" query in the page's address still wins.
std::string build_lan_guide_page(UiLanguage language);

// The guide on the server at 127.0.0.1:`port`, in `language`.
std::string lan_guide_url(std::uint16_t port, UiLanguage language);

}  // namespace quillbox
