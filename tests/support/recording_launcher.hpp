#pragma once

#include <string>
#include <vector>

#include "app/open_url.hpp"

namespace quillbox::testing {

// Records the URIs it is asked to open and answers with `result`.
struct RecordingLauncher {
  std::vector<std::string> opened;
  Result<void> result = success();

  UriLauncher launcher() {
    return [this](const std::string& uri) {
      opened.push_back(uri);
      return result;
    };
  }
};

}  // namespace quillbox::testing
