#include "linux/autostart.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/file.hpp"

namespace quillbox {
namespace {

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;  // "Desktop Entry"

Error os_error(std::string_view outer, const std::string& what, int error_number) {
  return Error(std::string(outer), Error(what, Error(os_error_text(error_number))));
}

// One argument of an Exec value: in double quotes, with the characters the
// desktop-entry rules reserve inside quotes escaped by a backslash, and "%"
// doubled so that it is not read as a field code. (The general escaping of
// string values, which doubles the backslashes again, is GKeyFile's.)
std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// The Exec value with "%%" turned into "%"; nothing when it holds a field
// code (%f, %U, ...), which would add arguments at launch.
std::optional<std::string> expand_percent(std::string_view exec) {
  std::string out;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '%') {
      out += exec[i];
      continue;
    }
    if (i + 1 < exec.size() && exec[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    return std::nullopt;
  }
  return out;
}

// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_as_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  g_autofree gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  return valid;
}

std::string entry_text(const std::filesystem::path& executable) {
  g_autoptr(GKeyFile) entry = g_key_file_new();
  g_key_file_set_string(entry, kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(entry, kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, "Quillbox");
  // Once the program is gone (the package removed, the copy deleted) the
  // session skips the entry instead of failing to start it. TryExec is a
  // plain path, not a command line: no quotes.
  const std::string path = path_as_text(executable);
  g_key_file_set_string(entry, kGroup, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, path.c_str());
  g_key_file_set_string(entry, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, quote_exec_argument(path).c_str());
  g_key_file_set_string(entry, kGroup, G_KEY_FILE_DESKTOP_KEY_ICON, "quillbox");
  g_key_file_set_string(entry, kGroup, "X-GNOME-Autostart-enabled", "true");
  gsize length = 0;
  g_autofree gchar* data = g_key_file_to_data(entry, &length, nullptr);
  return std::string(data, length);
}

}  // namespace

std::optional<std::filesystem::path> user_config_home() {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home && *config_home == '/') return std::filesystem::path(config_home);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home) {
  return config_home / "autostart" / "quillbox.desktop";
}

bool is_auto_start_enabled(const std::optional<std::filesystem::path>& executable,
                           const std::optional<std::filesystem::path>& config_home) {
  if (!config_home || !executable) return false;
  const auto path = autostart_entry_path(*config_home);
  g_autoptr(GKeyFile) entry = g_key_file_new();
  if (!g_key_file_load_from_file(entry, path.c_str(), G_KEY_FILE_NONE, nullptr)) return false;

  // The session skips a hidden entry and GNOME one switched off.
  if (g_key_file_get_boolean(entry, kGroup, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr)) return false;
  g_autoptr(GError) enabled_error = nullptr;
  const gboolean gnome_enabled = g_key_file_get_boolean(entry, kGroup, "X-GNOME-Autostart-enabled", &enabled_error);
  if (!enabled_error && !gnome_enabled) return false;

  g_autofree gchar* exec = g_key_file_get_string(entry, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  if (!exec) return false;
  const auto expanded = expand_percent(exec);
  if (!expanded) return false;
  gint argc = 0;
  g_auto(GStrv) argv = nullptr;
  if (!g_shell_parse_argv(expanded->c_str(), &argc, &argv, nullptr)) return false;
  return argc == 1 && executable->native() == argv[0];
}

Result<void> set_auto_start(bool enabled, const std::optional<std::filesystem::path>& executable,
                            const std::optional<std::filesystem::path>& config_home) {
  if (!config_home) {
    return Error(std::string(kAutoStartOpenError), Error("neither XDG_CONFIG_HOME nor HOME is set"));
  }
  const auto path = autostart_entry_path(*config_home);

  if (!enabled) {
    if (::g_unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return os_error(kAutoStartOpenError, "failed to remove " + path.string(), errno);
    }
    return success();
  }

  const auto dir = path.parent_path();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return os_error(kAutoStartOpenError, "failed to create " + dir.string(), errno);
  }
  if (!executable) return Error(std::string(kExePathError));

  const auto temp = temporary_sibling(path);
  auto written = write_file_atomically(path, temp, entry_text(*executable));
  if (!written) {
    ::g_unlink(temp.c_str());
    return std::move(written).take_error().context(std::string(kAutoStartWriteError));
  }
  return success();
}

}  // namespace quillbox
