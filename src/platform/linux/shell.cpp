#include "linux/shell.hpp"

#include <gio/gio.h>

#include "core/file.hpp"
#include "linux/autostart.hpp"
#include "platform/atomic_file.hpp"

namespace quillbox {

Result<void> launch_default_for_uri(const std::string& uri) {
  g_autoptr(GError) error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return success();
  const int code = error ? error->code : 0;
  // Copied because the GError, message included, is freed when the function returns.
  const std::string detail = error && error->message ? error->message : "unknown error";
  return Error(std::string(kLaunchFailedPrefix) + std::to_string(code), Error(detail));
}

namespace {

Result<void> open_as_uri(const UriLauncher& launcher, const std::filesystem::path& path) {
  g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
  g_autofree gchar* uri = g_file_get_uri(file);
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
  // A bare name such as "app" has no parent; "/usr/bin/app" leads to /usr/bin.
  if (!executable->has_parent_path()) return Error(std::string(kNoParentDirectory));
  return open_as_uri(launcher, executable->parent_path());
}

Result<void> open_local_page(std::string_view file_name, std::string_view html, const UriLauncher& launcher,
                             const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error("failed to create " + folder.string(), Error(ec.message()));
  // filename() drops any directory part, so "a/b.html" is written as b.html directly inside the
  // folder.
  const auto file = folder / std::filesystem::path(std::string(file_name)).filename();
  if (auto written = write_file_atomically(file, temporary_sibling(file), html); !written) {
    return Error("failed to write " + file.string(), std::move(written).take_error());
  }
  return open_as_uri(launcher, file);
}

}  // namespace quillbox
