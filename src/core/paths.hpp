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

// The per-user cache folder of the program: "Quillbox" in the system's
// per-user cache folder.
std::filesystem::path local_cache_dir();

// How the program is laid out. Portable: settings beside the executable,
// self-update on (a build directory, an unpacked archive). Installed: the
// executable is the one the install rules put in place; settings are per
// user and updates come from the package manager.
enum class ProgramForm { portable, installed };

// Installed exactly when `executable` (as the system reports it, symlinks
// resolved) is `installed_executable` once that one's symlinks are resolved
// too. An unknown executable or an empty installed path is portable.
ProgramForm program_form(const std::optional<std::filesystem::path>& executable,
                         const std::filesystem::path& installed_executable);

// The form of the running program, from the compiled-in install path.
ProgramForm current_program_form();

// The form a program started from `file` would have: `file`'s links are
// resolved first, as the system resolves a running executable's. The
// second form uses the compiled-in install path.
ProgramForm program_form_of_file(const std::filesystem::path& file, const std::filesystem::path& installed_executable);
ProgramForm program_form_of_file(const std::filesystem::path& file);

// The folder of config.json, its .tmp and .corrupted.bak companions and the
// page override folder: the executable's folder for the portable form ("."
// when unknown), "Quillbox" in `config_root` for the installed one.
std::filesystem::path settings_dir(ProgramForm form, const std::optional<std::filesystem::path>& executable,
                                   const std::filesystem::path& config_root);

// The settings folder of the running program.
std::filesystem::path settings_dir();

// The executable that start-at-login runs: the installed path as installed
// (the package's name for it, even if it is a link), else the running one.
std::optional<std::filesystem::path> program_executable();

}  // namespace quillbox
