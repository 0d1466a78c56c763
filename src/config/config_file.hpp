#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "config/app_config.hpp"
#include "core/error.hpp"

namespace quillbox {

// "config.json" in the directory of the running executable, or in "." when
// that directory cannot be determined.
std::filesystem::path default_config_path();

// Companion files: "config.json.tmp" and "config.json.corrupted.bak".
std::filesystem::path config_temp_path(const std::filesystem::path& config_path);
std::filesystem::path config_backup_path(const std::filesystem::path& config_path);

// Parses the text of a settings file into a record (not yet normalised).
Result<AppConfig> parse_config_text(std::string_view text);

// The port a damaged settings text still names, if any.
std::optional<std::uint16_t> rescue_port(std::string_view damaged_text);

// Reads the settings; never fails. A missing or unreadable file gives the
// defaults; a damaged one (also one that is not UTF-8) is copied to the
// backup file and gives the defaults with its port rescued.
AppConfig load_config(const std::filesystem::path& path);
// The same, and why a file that is there was not read: it is no regular
// file (a FIFO, a link to a device), larger than kConfigFileLimit, or
// unreadable. Nothing for a missing file.
AppConfig load_config(const std::filesystem::path& path, std::optional<Error>& unread);

// The largest settings file read: far above what any settings take, and
// small enough that a wrong file cannot fill the memory.
inline constexpr std::size_t kConfigFileLimit = 16 * 1024 * 1024;

// Writes a normalised copy of the record atomically; the file is never left
// half-written and the record passed in is not changed.
Result<void> save_config(const std::filesystem::path& path, const AppConfig& config);

// Every change of a setting: reads the file afresh, applies `change`,
// normalises and writes it, and only when the write succeeded copies the
// listed fields into `memory`. Fields the change does not touch are written
// as the file holds them.
template <class Change, class... Fields>
Result<void> change_config(const std::filesystem::path& path, AppConfig& memory, Change&& change,
                           Fields AppConfig::*... fields) {
  AppConfig fresh = load_config(path);
  change(fresh);
  fresh.normalize();
  if (auto written = save_config(path, fresh); !written) return written;
  ((memory.*fields = fresh.*fields), ...);
  return success();
}

}  // namespace quillbox
