/*
 * Refuses by prefix before the launcher is called, and otherwise returns the launcher's own
 * result.
 */
#include "app/open_url.hpp"

namespace quillbox {

Result<void> open_url(std::string_view url, const UriLauncher& launcher) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return Error(std::string(kUnsupportedUrlScheme));
  return launcher(std::string(url));
}

}  // namespace quillbox
