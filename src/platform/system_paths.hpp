#pragma once

#include <filesystem>
#include <optional>

namespace quillbox {

// The full path of the running executable; none when the system cannot say.
std::optional<std::filesystem::path> executable_path();

// The folder where per-user application data belongs (before the program's
// own folder name is added); the temporary directory when there is none.
std::filesystem::path user_data_root();

// The folder where per-user caches belong (before the program's own folder
// name is added); the temporary directory when there is none.
std::filesystem::path user_cache_root();

// The folder where per-user settings belong (before the program's own
// folder name is added); the temporary directory when there is none.
std::filesystem::path user_config_root();

}  // namespace quillbox
