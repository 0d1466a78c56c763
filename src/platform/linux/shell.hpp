#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/open_url.hpp"
#include "core/error.hpp"
#include "core/paths.hpp"

namespace quillbox {

inline constexpr std::string_view kNoParentDirectory = "current exe path does not have a parent directory";
inline constexpr std::string_view kLaunchFailedPrefix = "g_app_info_launch_default_for_uri failed with code ";

// The launcher of the program: g_app_info_launch_default_for_uri with no
// launch context. The handler is started directly, never through a shell
// command line. Error: kLaunchFailedPrefix followed by the GError's code in
// decimal, with the GError's message as its cause.
Result<void> launch_default_for_uri(const std::string& uri);

// Opens `folder` as a file:// URI, creating it first when it is missing.
Result<void> open_folder(const UriLauncher& launcher, const std::filesystem::path& folder);

// Opens the folder that holds `executable` as a file:// URI.
// Errors: "failed to resolve current exe path" when `executable` is
// unknown, kNoParentDirectory when it has no parent, or the launcher's.
Result<void> open_program_directory(const UriLauncher& launcher = launch_default_for_uri,
                                    const std::optional<std::filesystem::path>& executable = executable_path());

// Writes `html` to `folder`/`file_name` (folder created when missing) and
// opens it as a file:// URI.
Result<void> open_local_page(std::string_view file_name, std::string_view html,
                             const UriLauncher& launcher = launch_default_for_uri,
                             const std::filesystem::path& folder = local_data_dir() / "help");

}  // namespace quillbox
