#include "core/paths.hpp"

namespace quillbox {

std::optional<std::filesystem::path> executable_dir() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::filesystem::path local_data_dir() { return user_data_root() / "Quillbox"; }

}  // namespace quillbox
