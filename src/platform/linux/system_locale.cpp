/*
 * Returns the first non-empty locale variable, in POSIX order of precedence, or an empty string.
 */
#include "platform/system_locale.hpp"

#include <cstdlib>

namespace quillbox {

std::string system_locale_name() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return value;
  }
  return {};
}

}  // namespace quillbox
