#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quillbox {

// Everything else the desktop logic asks of the system.
struct DesktopServices {
  std::function<Result<void>(std::string_view url)> open_url;
  std::function<Result<void>()> open_program_directory;
  // Writes one of the program's own pages (`file_name`, HTML) to the
  // per-user data folder and opens it in the default browser: for help
  // that must open while the web service is stopped.
  std::function<Result<void>(std::string_view file_name, std::string_view html)> open_local_page;
  std::function<bool()> is_auto_start_enabled;
  std::function<Result<void>(bool enabled)> set_auto_start;
  // A modal single-file dialog with its title and one filter; none when
  // cancelled.
  std::function<std::optional<std::filesystem::path>(const std::string& title, const std::string& filter_name,
                                                     const std::vector<std::string>& extensions)>
      pick_file;
  // The foreground line.
  std::function<std::string()> describe_foreground;
};

}  // namespace quillbox
