#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/paths.hpp"

namespace quillbox {

inline constexpr std::string_view kUnsupportedUrlScheme = "unsupported url scheme";
inline constexpr std::string_view kNoParentDirectory = "current exe path does not have a parent directory";
inline constexpr std::string_view kLaunchFailedPrefix = "g_app_info_launch_default_for_uri failed with code ";

// Hands a URI to the desktop's default application for it.
using UriLauncher = std::function<Result<void>(const std::string& uri)>;

// The launcher of the program: g_app_info_launch_default_for_uri with no
// launch context. The handler is started directly, never through a shell
// command line. Error: kLaunchFailedPrefix followed by the GError's code in
// decimal, with the GError's message as its cause.
Result<void> launch_default_for_uri(const std::string& uri);

// Opens the folder that holds `executable` as a file:// URI.
// Errors: "failed to resolve current exe path" when `executable` is
// unknown, kNoParentDirectory when it has no parent, or the launcher's.
Result<void> open_program_directory(const UriLauncher& launcher = launch_default_for_uri,
                                    const std::optional<std::filesystem::path>& executable = executable_path());

// Opens a web address. It must begin with "https://" or "http://" (exact,
// case-sensitive); anything else is refused with kUnsupportedUrlScheme and
// nothing is opened. Otherwise the address goes to the launcher unchanged.
Result<void> open_url(std::string_view url, const UriLauncher& launcher = launch_default_for_uri);

}  // namespace quillbox
