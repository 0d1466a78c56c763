/*
 * Supplies the Linux wording as one compile-time constant, returned by reference.
 */
#include "platform/platform_texts.hpp"

namespace quillbox {

const PlatformTexts& platform_texts() {
  static constexpr PlatformTexts kTexts{"GTK", "WebKitGTK", "XTestFakeKeyEvent"};
  return kTexts;
}

}  // namespace quillbox
