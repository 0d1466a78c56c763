#pragma once

#include <string>

namespace quillbox {

// The tray icon as the main thread sees it.
class TrayControl {
 public:
  virtual ~TrayControl() = default;
  // The stored Language setting, the effective code and the tooltip text.
  virtual void update(const std::string& language_setting, const std::string& language_code,
                      const std::string& tip) = 0;
  // Removes the icon at once (exit).
  virtual void remove() = 0;
};

}  // namespace quillbox
