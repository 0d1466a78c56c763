#pragma once

#include <filesystem>
#include <optional>

#include "platform/system_paths.hpp"

namespace quillbox {

// The directory of the running executable.
std::optional<std::filesystem::path> executable_dir();

// The per-user data folder of the program: "Quillbox" in the system's
// per-user data folder.
std::filesystem::path local_data_dir();

}  // namespace quillbox
