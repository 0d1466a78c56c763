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

namespace {

Result<void> open_as_uri(const UriLauncher& launcher, const std::filesystem::path& folder) {
  g_autoptr(GFile) directory = g_file_new_for_path(folder.c_str());
  g_autofree gchar* uri = g_file_get_uri(directory);
  return launcher(uri);
}

}  // namespace

Result<void> open_folder(const UriLauncher& launcher, const std::filesystem::path& folder) {
  // A file manager shows an error for a folder that is not there; the
  // settings folder may not exist yet when its file could not be written.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error("failed to create " + folder.string(), Error(ec.message()));
  return open_as_uri(launcher, folder);
}

Result<void> open_program_directory(const UriLauncher& launcher,
                                    const std::optional<std::filesystem::path>& executable) {
  if (!executable) return Error(std::string(kExePathError));
  if (!executable->has_parent_path()) return Error(std::string(kNoParentDirectory));
  return open_as_uri(launcher, executable->parent_path());
}

}  // namespace quillbox
