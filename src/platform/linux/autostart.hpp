#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/paths.hpp"

namespace quillbox {

// Start at login through an XDG autostart entry,
// <config home>/autostart/quillbox.desktop, whose Exec is the quoted path of
// the executable and nothing else, and whose TryExec is the same path, so
// that the session skips the entry once that file is gone. The entry is the
// only record of the choice; the settings file holds none.

inline constexpr std::string_view kAutoStartOpenError = "failed to open the autostart entry";
inline constexpr std::string_view kExePathError = "failed to resolve current exe path";
inline constexpr std::string_view kAutoStartWriteError = "failed to set auto-start desktop entry";

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; nothing
// when neither is known.
std::optional<std::filesystem::path> user_config_home();

// <config_home>/autostart/quillbox.desktop
std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home);

// Whether the entry exists, is not hidden or disabled (Hidden=true,
// X-GNOME-Autostart-enabled=false), and its Exec, read by the desktop-entry
// rules, is exactly one argument equal to `executable` byte for byte;
// TryExec is not looked at (entries written before it was added have none).
// An entry with arguments, or naming another path, answers false. Never fails:
// unknown paths, unreadable or malformed entries answer false.
bool is_auto_start_enabled(const std::optional<std::filesystem::path>& executable = executable_path(),
                           const std::optional<std::filesystem::path>& config_home = user_config_home());

// Enabled: writes the entry atomically (creating the autostart folder with
// mode 0700 when missing), replacing whatever entry was there. Disabled:
// removes the entry; an absent entry is a success.
// Errors (outermost message): kAutoStartOpenError when the config home is
// unknown, the folder cannot be created, or the entry cannot be removed;
// kExePathError when `executable` is unknown; kAutoStartWriteError when the
// entry cannot be written (the previous entry, if any, stays as it was).
Result<void> set_auto_start(bool enabled, const std::optional<std::filesystem::path>& executable = executable_path(),
                            const std::optional<std::filesystem::path>& config_home = user_config_home());

}  // namespace quillbox
