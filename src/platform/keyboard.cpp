/*
 * Builds the error for a failed keyboard call, taking the call's name from the platform's own
 * texts.
 */
#include "platform/keyboard.hpp"

#include "platform/platform_texts.hpp"

namespace quillbox {

Error synthesis_error(std::string_view context, std::string_view system_error) {
  return Error(std::string(platform_texts().key_synthesis) + "(" + std::string(context) + ") failed with " +
               std::string(system_error));
}

}  // namespace quillbox
