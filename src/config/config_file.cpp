/*
 * Loads and saves the settings record as a JSON file. Loading passes the text through the
 * size-limited reader, a UTF-8 check, the strict parser and normalisation; a text that fails one
 * of the last checks falls back to defaults that keep at most its port. Saving normalises a copy,
 * renders it and writes it by way of a temporary file in the same folder.
 */
#include "config/config_file.hpp"

#include <system_error>

#include "core/file.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quillbox {

std::filesystem::path default_config_path() { return settings_dir() / "config.json"; }

std::filesystem::path config_temp_path(const std::filesystem::path& config_path) {
  // Only the last extension is swapped: "config.json" becomes "config.json.tmp", but "my.conf"
  // would become "my.json.tmp".
  auto path = config_path;
  return path.replace_extension(".json.tmp");
}

std::filesystem::path config_backup_path(const std::filesystem::path& config_path) {
  auto path = config_path;
  return path.replace_extension(".json.corrupted.bak");
}

Result<AppConfig> parse_config_text(std::string_view text) {
  // The strict reader rejects a byte order mark, an empty text and anything
  // after the closing brace; the value itself must be an object.
  auto parsed = parse_json(text);
  if (!parsed) return std::move(parsed).take_error();
  return AppConfig::from_json(*parsed);
}

std::optional<std::uint16_t> rescue_port(std::string_view text) {
  constexpr std::string_view kKey = "\"Port\"";
  // The text may not parse as JSON, so it is searched as plain characters: the first quoted key,
  // then the next colon after it.
  const auto key = text.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  const auto colon = text.find(':', key + kKey.size());
  if (colon == std::string_view::npos) return std::nullopt;
  auto rest = trim_start(text.substr(colon + 1));
  std::string_view taken;
  // A quoted number counts too: " 8080 " in quotes gives 8080. Without a closing quote nothing is
  // rescued.
  if (!rest.empty() && rest.front() == '"') {
    const auto close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    taken = trim(rest.substr(1, close - 1));
  } else {
    // A bare number ends at its first non-digit, so "8080, ..." gives 8080.
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    taken = rest.substr(0, digits);
  }
  auto value = parse_plus_decimal_u64(taken);
  if (!value) return std::nullopt;
  // Zero takes 9999 and other values are clamped to 1024..65535, so 80 gives 1024 and 70000 gives
  // 65535. The cast below therefore cannot cut off bits.
  if (*value == 0) return 9999;
  if (*value <= 1024) return 1024;
  if (*value >= 65535) return 65535;
  return static_cast<std::uint16_t>(*value);
}

AppConfig load_config(const std::filesystem::path& path) {
  std::optional<Error> unread;
  return load_config(path, unread);
}

AppConfig load_config(const std::filesystem::path& path, std::optional<Error>& unread) {
  unread.reset();
  auto text = read_file(path, kConfigFileLimit);
  if (!text) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and is reported,
    // while a missing file leaves `unread` empty.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) unread = text.error();
    return AppConfig::defaults();
  }
  if (is_valid_utf8(*text)) {
    if (auto parsed = parse_config_text(*text)) {
      auto config = std::move(parsed).value();
      config.normalize();
      return config;
    }
  }
  // Damaged, or not UTF-8 (one byte from an editor in another encoding is
  // enough): the next save replaces the file, so keep a copy for the user.
  // A failed copy changes nothing.
  std::error_code ec;
  std::filesystem::copy_file(path, config_backup_path(path), std::filesystem::copy_options::overwrite_existing, ec);
  auto config = AppConfig::defaults();
  if (auto port = rescue_port(*text)) config.port = *port;
  config.normalize();
  return config;
}

Result<void> save_config(const std::filesystem::path& path, const AppConfig& config) {
  AppConfig copy = config;
  copy.normalize();
  // A bare file name has no parent, and there is no folder to create for it.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return Error("failed to create " + path.parent_path().string() + ": " + os_error_text(ec.value()));
    }
  }
  std::string buffer;
  buffer.reserve(128);
  buffer += to_pretty_json(copy.to_json());
  return write_file_atomically(path, config_temp_path(path), buffer);
}

}  // namespace quillbox
