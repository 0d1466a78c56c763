#include "desktop/settings_commands.hpp"

#include <string>
#include <utility>

#include "config/background_image.hpp"
#include "config/config_file.hpp"
#include "desktop/app_log.hpp"
#include "desktop/log_mirror.hpp"
#include "desktop/service_control.hpp"
#include "desktop/ui_state.hpp"
#include "desktop/window_geometry.hpp"
#include "desktop/windows.hpp"
#include "i18n/text_tables.hpp"

namespace quillbox {

namespace {

Result<AppConfig> read_payload_config(const Json& payload) {
  Json config(nullptr);
  if (payload.is_object()) {
    // Without a "config" member from_json() gets JSON null and decides what that means.
    if (const auto found = payload.find("config"); found != payload.end()) config = *found;
  }
  return AppConfig::from_json(config);
}

// "\\?\UNC\server\share" -> "\\server\share", "\\?\C:\x" -> "C:\x".
std::string displayable_path(std::string path) {
  // The longer prefix must be tested first: the shorter test also matches a UNC path and would
  // leave "UNC\server\share".
  if (path.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + path.substr(8);
  if (path.rfind("\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

}  // namespace

void give_service_settings(AppState& state, const AppConfig& settings) {
  // A stopped service needs no update, since start_web_service() passes the settings in use when
  // it starts.
  if (state.service.service_running) state.service.web.update_config(settings);
}

void open_settings(AppState& state) {
  // close_settings_window() only hides the window, so a later open finds it here and shows it
  // again.
  if (auto* window = state.window(WindowKind::Settings)) {
    reset_settings_page(state);
    state.settings_shown = true;
    window->present();
    return;
  }
  if (!log_failure(state, MessageKey::open_settings_failed_prefix, create_settings_window(state, true))) return;
  reset_settings_page(state);
}

void save_settings(AppState& state, const Json& payload) {
  // The main window's geometry has to be saved before the file is read back below, because its
  // values in next come from there. The settings window's is only recorded, as it goes into next
  // directly.
  persist_window_geometry(state, WindowKind::Main, true);
  record_window_geometry(state, WindowKind::Settings);

  auto parsed = read_payload_config(payload);
  if (!log_failure(state, MessageKey::config_parse_failed_prefix, parsed)) return;
  AppConfig next = std::move(parsed.value());

  if (payload.is_object()) {
    // Auto start is not part of the config. An absent or non-boolean value leaves it alone, and a
    // failure to set it is logged without stopping the save.
    if (const auto auto_start = payload.find("autoStart"); auto_start != payload.end() && auto_start->is_boolean()) {
      if (state.services.set_auto_start) {
        log_failure(state, MessageKey::set_auto_start_failed_prefix,
                    state.services.set_auto_start(auto_start->get<bool>()));
      }
    }
  }

  const auto& geometry = state.slot(WindowKind::Settings).geometry;
  if (geometry.position) {
    next.settings_window_x = geometry.position->x;
    next.settings_window_y = geometry.position->y;
  } else {
    // With no known position, the one the page sent is cleared too.
    next.settings_window_x.reset();
    next.settings_window_y.reset();
  }
  if (state.window(WindowKind::Settings)) {
    next.settings_window_width = static_cast<float>(geometry.width);
    next.settings_window_height = static_cast<float>(geometry.height);
  }

  // The picker owns the custom colors and the main window its geometry;
  // the page's copies of them may be stale.
  const AppConfig on_disk = load_config(state.settings_path);
  next.custom_colors = on_disk.custom_colors;
  next.main_window_x = on_disk.main_window_x;
  next.main_window_y = on_disk.main_window_y;
  next.main_window_width = on_disk.main_window_width;
  next.main_window_height = on_disk.main_window_height;

  // Comes after the merge, so the values taken from the window and the file are normalized as
  // well.
  next.normalize();
  // A failed write returns before anything in use is changed and leaves the settings window open.
  if (!log_failure(state, MessageKey::config_save_failed_prefix, save_config(state.settings_path, next))) return;

  // Compared now, because the next line overwrites the old port.
  const bool port_changed = next.port != state.settings().port;
  state.settings() = std::move(next);

  // A new port takes a restart; other changes are handed to the running service. The stop must
  // come first, as start_web_service() returns at once while a run exists.
  if (port_changed && state.service.service_running) {
    stop_web_service(state);
    log_failure(state, MessageKey::restart_service_failed_prefix, start_web_service(state));
  } else {
    give_service_settings(state, state.settings());
  }

  refresh_tray(state);
  // Also covers a stopped service, whose URL would otherwise keep the old port.
  refresh_address(state);
  close_settings_window(state);
}

void cancel_settings(AppState& state) {
  persist_window_geometry(state, WindowKind::Settings, true);
  // Takes back any rules preview the service was given.
  give_service_settings(state, state.settings());
  close_settings_window(state);
}

void preview_rules_update(AppState& state, const Json& payload) {
  auto parsed = read_payload_config(payload);
  if (!parsed) return;
  // Starting from the settings in use means only these three fields can differ; an unsaved port in
  // the page's config, say, does not reach the service.
  AppConfig preview = state.settings();
  preview.use_client_side_rules = parsed.value().use_client_side_rules;
  preview.global_suppressed_chars = parsed.value().global_suppressed_chars;
  preview.rules = parsed.value().rules;
  give_service_settings(state, preview);
}

void browse_background(AppState& state) {
  if (!state.services.pick_file) return;
  const std::string& language = state.settings().language;
  const std::string title(host_message(language, MessageKey::choose_background_image));
  const std::string filter(host_message(language, MessageKey::image_files));
  auto chosen = state.services.pick_file(title, filter, background_image_extensions());
  if (!chosen) return;
  call_page_function(state, WindowKind::Settings, "__QUILLBOX_SET_BACKGROUND_PATH__",
                     to_compact_json(Json(displayable_path(chosen->string()))));
}

void close_settings_window(AppState& state) {
  // The command that opens the picker is accepted only from the settings window, so the picker
  // closes with it.
  close_color_picker(state);
  reset_settings_page(state);
  state.settings_shown = false;
  if (auto* window = state.window(WindowKind::Settings)) window->hide();
}

void refresh_tray(AppState& state) {
  if (!state.tray) return;
  const auto language = effective_language(state);
  state.tray->update(state.settings().language, std::string(language_code(language)), main_window_title(language));
}

void refresh_address(AppState& state) { refresh_server_url(state); }

void switch_language(AppState& state, std::string_view requested) {
  const std::string mode = normalize_language_setting(requested);
  // Read before change_config() changes the setting, since the placeholder texts below are
  // compared in the old language.
  const auto old_language = effective_language(state);
  const auto saved = change_config(
      state.settings_path, state.settings(), [&](AppConfig& fresh) { fresh.language = mode; }, &AppConfig::language);
  if (!log_failure(state, MessageKey::config_save_failed_prefix, saved)) return;
  const auto new_language = effective_language(state);

  const auto& log = state.log.text();
  // The log is translated only while its whole text is a placeholder; once a line has been added
  // nothing matches and it stays as it is.
  if (log == log_initial_text(old_language) || log == log_initial_text(new_language)) {
    state.log.replace(log_initial_text(new_language));
  } else if (log == log_cleared_text(old_language) || log == log_cleared_text(new_language)) {
    state.log.replace(log_cleared_text(new_language));
  }
  if (state.foreground_line == foreground_detecting_text(old_language)) {
    state.foreground_line = std::string(foreground_detecting_text(new_language));
  }
  give_service_settings(state, state.settings());

  for (auto kind : {WindowKind::Settings, WindowKind::ColorPicker, WindowKind::Updater, WindowKind::Main}) {
    if (auto* window = state.window(kind)) window->set_title(window_title(kind, new_language));
  }
  refresh_tray(state);
  // Emptied for each window, as when a page reports ready, so no page's last state counts as
  // current after the change of language.
  for (auto& slot : state.windows) slot.last_state.clear();
}

}  // namespace quillbox
