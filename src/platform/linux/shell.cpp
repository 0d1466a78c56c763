#include "linux/shell.hpp"

#include <gio/gio.h>

#include "linux/autostart.hpp"

namespace quillbox {

Result<void> launch_default_for_uri(const std::string& uri) {
  g_autoptr(GError) error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return success();
  const int code = error ? error->code : 0;
  const std::string detail = error && error->message ? error->message : "unknown error";
  return Error(std::string(kLaunchFailedPrefix) + std::to_string(code), Error(detail));
}

Result<void> open_program_directory(const UriLauncher& launcher,
                                    const std::optional<std::filesystem::path>& executable) {
  if (!executable) return Error(std::string(kExePathError));
  if (!executable->has_parent_path()) return Error(std::string(kNoParentDirectory));
  g_autoptr(GFile) directory = g_file_new_for_path(executable->parent_path().c_str());
  g_autofree gchar* uri = g_file_get_uri(directory);
  return launcher(uri);
}

}  // namespace quillbox
