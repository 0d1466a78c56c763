#pragma once

#include <filesystem>
#include <optional>

namespace quillbox {

// The full path of the running executable (from /proc/self/exe).
std::optional<std::filesystem::path> executable_path();

// The directory of the running executable (from /proc/self/exe).
std::optional<std::filesystem::path> executable_dir();

// The per-user data folder of the program: $XDG_DATA_HOME, else
// $HOME/.local/share, else the temporary directory; then "Quillbox".
std::filesystem::path local_data_dir();

}  // namespace quillbox
