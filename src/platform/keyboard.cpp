#include "platform/keyboard.hpp"

namespace quillbox {

Error synthesis_error(std::string_view context, std::string_view detail) {
  return Error(std::string(context) + " failed with X11 error " + std::string(detail));
}

}  // namespace quillbox
