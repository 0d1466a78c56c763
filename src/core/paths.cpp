/*
 * Decides where the program keeps its files, depending on whether it runs as the installed
 * executable or as a portable copy. The form comes from comparing the running executable's path
 * with the compiled-in install path, and the settings folder follows from the form. The overloads
 * with parameters hold the rules; those without supply the running program's values.
 */
#include "core/paths.hpp"

#include <system_error>

#include "build_info/build_info.hpp"

namespace quillbox {

std::optional<std::filesystem::path> executable_dir() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::filesystem::path local_data_dir() { return user_data_root() / "Quillbox"; }

std::filesystem::path local_cache_dir() { return user_cache_root() / "Quillbox"; }

ProgramForm program_form(const std::optional<std::filesystem::path>& executable,
                         const std::filesystem::path& installed_executable) {
  if (!executable || executable->empty() || installed_executable.empty()) return ProgramForm::portable;
  // A relative path would be resolved against the current directory, making the form depend on
  // where the program was started.
  if (!installed_executable.is_absolute()) return ProgramForm::portable;
  std::error_code ec;
  // The prefix's folders may be links (a merged /usr, a prefix moved
  // elsewhere); the system names the running executable without them.
  auto resolved = std::filesystem::weakly_canonical(installed_executable, ec);
  // When the links cannot be resolved, the comparison falls back to the path's text with "." and
  // ".." folded.
  if (ec) resolved = installed_executable.lexically_normal();
  return executable->lexically_normal() == resolved ? ProgramForm::installed : ProgramForm::portable;
}

ProgramForm current_program_form() {
  return program_form(executable_path(), std::filesystem::path(build_info::kInstalledExecutable));
}

ProgramForm program_form_of_file(const std::filesystem::path& file, const std::filesystem::path& installed_executable) {
  if (file.empty()) return ProgramForm::portable;
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(file, ec);
  // This call sets `ec` anew, so the check below concerns only the absolute path and not the
  // failed link resolution.
  if (ec) resolved = std::filesystem::absolute(file, ec).lexically_normal();
  if (ec) return ProgramForm::portable;
  return program_form(resolved, installed_executable);
}

ProgramForm program_form_of_file(const std::filesystem::path& file) {
  return program_form_of_file(file, std::filesystem::path(build_info::kInstalledExecutable));
}

std::filesystem::path settings_dir(ProgramForm form, const std::optional<std::filesystem::path>& executable,
                                   const std::filesystem::path& config_root) {
  if (form == ProgramForm::installed) return config_root / "Quillbox";
  // A bare name such as "app" has no parent path and ends up at "." below.
  if (executable && executable->has_parent_path()) return executable->parent_path();
  return ".";
}

std::filesystem::path settings_dir() {
  // Asked for once, so the form and the folder are derived from the same path.
  const auto executable = executable_path();
  const auto form = program_form(executable, std::filesystem::path(build_info::kInstalledExecutable));
  // The user's configuration root is looked up only for the installed form; the portable one
  // ignores that argument.
  return settings_dir(form, executable, form == ProgramForm::installed ? user_config_root() : std::filesystem::path());
}

std::optional<std::filesystem::path> program_executable() {
  if (current_program_form() == ProgramForm::installed) return std::filesystem::path(build_info::kInstalledExecutable);
  return executable_path();
}

}  // namespace quillbox
