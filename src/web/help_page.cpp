/*
 * Prepares the embedded LAN guide in a chosen language and builds the local address that opens it.
 */
#include "web/help_page.hpp"

#include "core/assets.hpp"

namespace quillbox {
namespace {

constexpr std::string_view kGuideAsset = "help/lan.html";
// Must match the tag in the asset character for character; otherwise the page is returned with its
// language unchanged.
constexpr std::string_view kRootTag = R"(<html lang="en" data-lang="en-US">)";

}  // namespace

std::string build_lan_guide_page(UiLanguage language) {
  // A missing asset yields an empty page, not an error.
  std::string page(embedded_asset(kGuideAsset).value_or(std::string_view()));
  // The language codes are fixed ASCII names: nothing to escape.
  const auto& attributes = language_attributes(language);
  if (const auto at = page.find(kRootTag); at != std::string::npos) {
    page.replace(
        at, kRootTag.size(),
        "<html lang=\"" + std::string(attributes.html_lang) + "\" data-lang=\"" + std::string(attributes.code) + "\">");
  }
  return page;
}

std::string lan_guide_url(std::uint16_t port, UiLanguage language) {
  // The path brings its own leading slash, so it directly follows the port.
  return "http://127.0.0.1:" + std::to_string(port) + std::string(kLanGuidePath) +
         "?lang=" + std::string(language_code(language));
}

}  // namespace quillbox
