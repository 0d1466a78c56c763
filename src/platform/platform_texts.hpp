#pragma once

#include <string_view>

namespace quillbox {

// Names of this platform's facilities as log lines and errors show them.
struct PlatformTexts {
  std::string_view toolkit;        // the window toolkit: "GTK did not show the main window"
  std::string_view web_runtime;    // the web-view engine: "; WebKitGTK runtime: 2.40.5"
  std::string_view key_synthesis;  // the call that presses keys, as keyboard failures name it
};

const PlatformTexts& platform_texts();

}  // namespace quillbox
