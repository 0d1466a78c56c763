#include "platform/system_paths.hpp"

#include <cstdlib>
#include <system_error>

namespace quillbox {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

namespace {

// An XDG base directory: the variable when it holds an absolute path (the
// XDG rule: relative ones are ignored), else the folder under $HOME, else
// the temporary directory.
std::filesystem::path xdg_base_dir(const char* variable, const std::filesystem::path& under_home) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return value;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / under_home;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

}  // namespace

std::filesystem::path user_data_root() {
  return xdg_base_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

std::filesystem::path user_config_root() { return xdg_base_dir("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path user_cache_root() { return xdg_base_dir("XDG_CACHE_HOME", ".cache"); }

}  // namespace quillbox
