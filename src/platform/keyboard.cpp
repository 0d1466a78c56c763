#include "platform/keyboard.hpp"

namespace quillbox {

Error synthesis_error(std::string_view context, std::string_view system_error) {
  return Error(std::string(context) + " failed with " + std::string(system_error));
}

}  // namespace quillbox
