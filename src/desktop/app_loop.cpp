#include "desktop/app_loop.hpp"

#include <algorithm>

#include "build_info/build_info.hpp"
#include "config/config_file.hpp"
#include "desktop/log_mirror.hpp"
#include "desktop/service_control.hpp"
#include "desktop/windows.hpp"
#include "i18n/text_tables.hpp"
#include "platform/platform_texts.hpp"

namespace quillbox {

namespace {

constexpr std::string_view kInvalidMainWindow = "main window handle is invalid";
std::string not_shown_text() { return std::string(platform_texts().toolkit) + " did not show the main window"; }
std::string not_hidden_text() { return std::string(platform_texts().toolkit) + " did not hide the main window"; }

bool payload_has_string(const Json& payload, std::string_view member) {
  if (!payload.is_object()) return false;
  const auto found = payload.find(std::string(member));
  return found != payload.end() && found->is_string();
}

Result<AppConfig> read_payload_config(const Json& payload) {
  Json config(nullptr);
  if (payload.is_object()) {
    if (const auto found = payload.find("config"); found != payload.end()) config = *found;
  }
  return AppConfig::from_json(config);
}

void give_service_settings(AppState& state, const AppConfig& settings) {
  if (state.service.service_running) state.service.web.update_config(settings);
}

void toggle_service(AppState& state) {
  if (state.service.service_running) {
    stop_web_service(state);
    return;
  }
  if (auto started = start_web_service(state); !started) {
    log_message(state, MessageKey::start_service_failed_prefix, started.error().message());
  }
}

void open_settings(AppState& state) {
  if (auto* window = state.window(WindowKind::Settings)) {
    reset_settings_page(state);
    state.settings_shown = true;
    window->present();
    return;
  }
  if (auto created = create_settings_window(state, true); !created) {
    log_message(state, MessageKey::open_settings_failed_prefix, created.error().message());
    return;
  }
  reset_settings_page(state);
}

void save_settings(AppState& state, const Json& payload) {
  persist_window_geometry(state, WindowKind::Main, true);
  record_window_geometry(state, WindowKind::Settings);

  auto parsed = read_payload_config(payload);
  if (!parsed) {
    log_message(state, MessageKey::config_parse_failed_prefix, parsed.error().message());
    return;
  }
  AppConfig next = std::move(parsed.value());

  if (payload.is_object()) {
    if (const auto auto_start = payload.find("autoStart"); auto_start != payload.end() && auto_start->is_boolean()) {
      if (state.services.set_auto_start) {
        if (auto set = state.services.set_auto_start(auto_start->get<bool>()); !set) {
          log_message(state, MessageKey::set_auto_start_failed_prefix, set.error().message());
        }
      }
    }
  }

  const auto& geometry = state.slot(WindowKind::Settings).geometry;
  if (geometry.position) {
    next.settings_window_x = geometry.position->x;
    next.settings_window_y = geometry.position->y;
  } else {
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

  next.normalize();
  if (auto saved = save_config(state.settings_path, next); !saved) {
    log_message(state, MessageKey::config_save_failed_prefix, saved.error().message());
    return;
  }

  const bool port_changed = next.port != state.settings().port;
  state.settings() = std::move(next);

  if (port_changed && state.service.service_running) {
    stop_web_service(state);
    if (auto started = start_web_service(state); !started) {
      log_message(state, MessageKey::restart_service_failed_prefix, started.error().message());
    }
  } else {
    give_service_settings(state, state.settings());
  }

  refresh_tray(state);
  refresh_address(state);
  close_settings_window(state);
}

void cancel_settings(AppState& state) {
  persist_window_geometry(state, WindowKind::Settings, true);
  give_service_settings(state, state.settings());
  close_settings_window(state);
}

void preview_rules_update(AppState& state, const Json& payload) {
  auto parsed = read_payload_config(payload);
  if (!parsed) return;
  AppConfig preview = state.settings();
  preview.use_client_side_rules = parsed.value().use_client_side_rules;
  preview.global_suppressed_chars = parsed.value().global_suppressed_chars;
  preview.rules = parsed.value().rules;
  give_service_settings(state, preview);
}

// "\\?\UNC\server\share" -> "\\server\share", "\\?\C:\x" -> "C:\x".
std::string displayable_path(std::string path) {
  if (path.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + path.substr(8);
  if (path.rfind("\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

void browse_background(AppState& state) {
  if (!state.services.pick_file) return;
  const std::string filter(host_message(state.settings().language, MessageKey::image_files));
  auto chosen = state.services.pick_file(filter, {"png", "jpg", "jpeg", "bmp"});
  if (!chosen) return;
  if (auto* window = state.window(WindowKind::Settings)) {
    window->evaluate_script("window.__QUILLBOX_SET_BACKGROUND_PATH__(" +
                            to_compact_json(Json(displayable_path(chosen->string()))) + ");");
  }
}

void open_address(AppState& state, const std::string& url) {
  if (!state.services.open_url) return;
  if (auto opened = state.services.open_url(url); !opened) {
    log_message(state, MessageKey::open_brand_failed_prefix, opened.error().message());
  }
}

bool accepted(WindowKind from, std::initializer_list<WindowKind> senders) {
  return std::find(senders.begin(), senders.end(), from) != senders.end();
}

// Forgets a window with all it was waiting to save or had pushed.
void drop_window(AppState& state, WindowKind kind) {
  auto& slot = state.slot(kind);
  slot.window.reset();
  slot.geometry.changed.reset();
  slot.last_state.clear();
}

void close_color_picker(AppState& state) { drop_window(state, WindowKind::ColorPicker); }

void hide_updater_window(AppState& state) {
  if (auto* updater = state.window(WindowKind::Updater)) updater->hide();
}

}  // namespace

void close_settings_window(AppState& state) {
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
  const auto old_language = effective_language(state);
  if (auto saved = change_config(
          state.settings_path, state.settings(), [&](AppConfig& fresh) { fresh.language = mode; },
          &AppConfig::language);
      !saved) {
    log_message(state, MessageKey::config_save_failed_prefix, saved.error().message());
    return;
  }
  const auto new_language = effective_language(state);

  if (state.log_text == log_initial_text(old_language) || state.log_text == log_initial_text(new_language)) {
    state.log_text = std::string(log_initial_text(new_language));
  } else if (state.log_text == log_cleared_text(old_language) || state.log_text == log_cleared_text(new_language)) {
    state.log_text = std::string(log_cleared_text(new_language));
  }
  if (state.foreground_line == foreground_detecting_text(old_language)) {
    state.foreground_line = std::string(foreground_detecting_text(new_language));
  }
  give_service_settings(state, state.settings());

  for (auto kind : {WindowKind::Settings, WindowKind::ColorPicker, WindowKind::Updater, WindowKind::Main}) {
    if (auto* window = state.window(kind)) window->set_title(window_title(kind, new_language));
  }
  refresh_tray(state);
  for (auto& slot : state.windows) slot.last_state.clear();
}

void handle_desktop_command(AppState& state, WindowKind from, std::string_view text) {
  auto parsed = parse_ipc_envelope(text);
  if (!parsed) {
    log_message(state, MessageKey::ipc_parse_failed_prefix, parsed.error().message());
    return;
  }
  const auto& cmd = parsed.value().cmd;
  const Json& payload = parsed.value().payload;
  using enum WindowKind;

  if (cmd == "ready") {
    if (from == Main) {
      state.slot(Main).last_state.clear();
      state.last_home_background.clear();
    }
  } else if (cmd == "settings_ready") {
    if (from == Settings) state.slot(Settings).last_state.clear();
  } else if (cmd == "picker_ready") {
    state.slot(ColorPicker).last_state.clear();
  } else if (cmd == "toggle_service") {
    toggle_service(state);
  } else if (cmd == "open_settings") {
    open_settings(state);
  } else if (cmd == "open_color_picker") {
    // The color picker comes with its own window; nothing to open yet.
    (void)accepted(from, {Settings});
  } else if (cmd == "save_settings") {
    save_settings(state, payload);
  } else if (cmd == "cancel_settings") {
    cancel_settings(state);
  } else if (cmd == "browse_background") {
    browse_background(state);
  } else if (cmd == "restore_default_colors") {
    // Accepted for older pages; changes nothing.
  } else if (cmd == "save_custom_colors") {
    // The custom color list belongs to the color picker.
  } else if (cmd == "picker_drag" || cmd == "picker_ok" || cmd == "picker_cancel" || cmd == "picker_add_custom") {
    if (accepted(from, {ColorPicker}) && cmd == "picker_cancel") close_color_picker(state);
  } else if (cmd == "preview_rules_update") {
    preview_rules_update(state, payload);
  } else if (cmd == "open_updater" || cmd == "updater_ready" || cmd == "close_updater" ||
             cmd == "start_update_download" || cmd == "suppress_update") {
    if (accepted(from, {Updater}) && cmd == "close_updater") hide_updater_window(state);
  } else if (cmd == "clear_log") {
    state.log_text = std::string(log_cleared_text(effective_language(state)));
  } else if (cmd == "set_language") {
    std::string mode = "System";
    const char* member = payload.is_object() && payload.contains("languageMode") ? "languageMode" : "language";
    if (payload_has_string(payload, member)) mode = payload[member].get<std::string>();
    switch_language(state, mode);
  } else if (cmd == "exit") {
    request_exit(state);
  } else if (cmd == "open_brand_url") {
    open_address(state, std::string(build_info::kSiteBaseUrl));
  } else if (cmd == "open_fix_lan_guide") {
    open_address(state, site_page_url(effective_language(state), "/tutorials/fix-lan-connection/"));
  } else if (cmd == "copy_failed") {
    log_message(state, MessageKey::copy_failed);
  } else {
    log_message(state, MessageKey::unknown_ipc_prefix, cmd);
  }
  push_ui_state(state);
}

void show_main_window(AppState& state) {
  auto* window = state.window(WindowKind::Main);
  if (!window) {
    log_message(state, MessageKey::error_prefix, kInvalidMainWindow);
    return;
  }
  window->present();
  if (window->is_visible()) return;
  // One more try through the plain show before giving up.
  window->show();
  window->present();
  if (!window->is_visible()) log_message(state, MessageKey::error_prefix, not_shown_text());
}

void hide_main_window(AppState& state) {
  auto* window = state.window(WindowKind::Main);
  if (!window) {
    log_message(state, MessageKey::error_prefix, kInvalidMainWindow);
    return;
  }
  window->hide();
  if (!window->is_visible()) return;
  window->hide();
  if (window->is_visible()) log_message(state, MessageKey::error_prefix, not_hidden_text());
}

void request_exit(AppState& state) {
  state.quitting = true;
  persist_window_geometry(state, WindowKind::Main, true);
  persist_window_geometry(state, WindowKind::Settings, true);
  persist_window_geometry(state, WindowKind::Updater, true);
  close_color_picker(state);
  hide_updater_window(state);
  state.exit_requested = true;
}

void handle_app_event(AppState& state, AppEvent event) {
  using namespace app_event;
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ConnectionCountChanged>) {
          state.service.connection_count = e.count;
        } else if constexpr (std::is_same_v<T, InputReceived>) {
          mirror_received_input(state.log_text, e.text, e.backspace);
          state.input_activity = state.now();
        } else if constexpr (std::is_same_v<T, ProtectionLockChanged>) {
          state.protection_locked = e.locked;
        } else if constexpr (std::is_same_v<T, UpdateCheckFinished>) {
          if (!e.manual) return;
          state.manual_update_checking = false;
          if (e.latest) state.latest_confirmed = true;
          if (!e.message.empty()) {
            if (auto* settings = state.window(WindowKind::Settings)) {
              Json argument = Json::object();
              argument["message"] = e.message;
              settings->evaluate_script("window.__QUILLBOX_UPDATE_RESULT__(" + to_compact_json(argument) + ");");
            }
          }
        } else if constexpr (std::is_same_v<T, UpdateAvailable>) {
          if (state.update_action_pending) return;
          state.latest_confirmed = false;
          state.offer = e.offer;
        } else if constexpr (std::is_same_v<T, NoUpdateAvailable>) {
          if (state.update_action_pending) return;
          state.latest_confirmed = false;
          state.offer.reset();
        } else if constexpr (std::is_same_v<T, DownloadProgress>) {
          state.download_progress = std::make_pair(e.downloaded, e.total);
        } else if constexpr (std::is_same_v<T, UpdateDownloaded>) {
          state.update_action_pending = false;
          state.update_installing = false;
          if (state.offer)
            state.offer->version = e.version;
          else
            state.offer = AvailableUpdateInfo{e.version, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
          // Handing the download to the replacement helper comes with
          // self-update; until then the restart cannot start.
          push_update_result(state, lookup_text(effective_language(state), "mainUpdateRestartFailed"));
        } else if constexpr (std::is_same_v<T, UpdateAlreadyLatest>) {
          state.update_action_pending = false;
          state.update_installing = false;
          state.download_progress.reset();
          state.latest_confirmed = true;
          state.offer.reset();
          push_update_result(state, lookup_text(effective_language(state), "updateLatest"));
        } else if constexpr (std::is_same_v<T, UpdateInstallFailed>) {
          state.update_action_pending = false;
          state.update_installing = false;
          push_update_result(state,
                             std::string(lookup_text(effective_language(state), "mainUpdateFailedPrefix")) + e.message);
        } else if constexpr (std::is_same_v<T, UpdateSuppressionFinished>) {
          state.update_action_pending = false;
          state.update_installing = false;
          if (!e.failure) {
            state.offer.reset();
          } else {
            push_update_result(
                state,
                std::string(lookup_text(effective_language(state), "mainUpdateIgnoreFailedPrefix")) + *e.failure);
          }
        } else if constexpr (std::is_same_v<T, LogLine>) {
          append_log(state.log_text, e.text);
        } else if constexpr (std::is_same_v<T, WebServerStopped>) {
          on_web_server_stopped(state, e.run_id);
        } else if constexpr (std::is_same_v<T, ErrorLine>) {
          log_message(state, MessageKey::error_prefix, e.text);
        }
      },
      event);
}

void handle_tray_command(AppState& state, TrayCommand command) {
  using namespace tray_command;
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ShowMainWindow>) {
          show_main_window(state);
        } else if constexpr (std::is_same_v<T, SetLanguage>) {
          switch_language(state, c.language);
          push_ui_state(state);
        } else if constexpr (std::is_same_v<T, OpenProgramDirectoryAndExit>) {
          Result<void> opened = state.services.open_program_directory ? state.services.open_program_directory()
                                                                      : Result<void>(Error("no shell"));
          if (opened) {
            request_exit(state);
          } else {
            log_message(state, MessageKey::open_program_directory_failed_prefix, opened.error().message());
            show_main_window(state);
          }
        } else if constexpr (std::is_same_v<T, Exit>) {
          request_exit(state);
        }
      },
      command);
}

void run_tick(AppState& state) {
  for (auto& event : state.events.drain()) handle_app_event(state, std::move(event));

  const auto now = state.now();
  if (state.input_activity && now - *state.input_activity > std::chrono::milliseconds(700)) {
    state.input_activity.reset();
  }

  for (auto& command : state.tray_commands.drain()) handle_tray_command(state, std::move(command));

  const auto& settings = state.settings();
  const auto period = std::chrono::milliseconds(std::max<std::uint64_t>(settings.scan_interval, 100));
  if (settings.show_status_bar && now - state.last_foreground_scan >= period) {
    if (state.services.describe_foreground) state.foreground_line = state.services.describe_foreground();
    state.last_foreground_scan = now;
  }

  persist_window_geometry(state, WindowKind::Main, false);
  persist_window_geometry(state, WindowKind::Settings, false);
  persist_window_geometry(state, WindowKind::Updater, false);
  push_ui_state(state);
}

void handle_window_event(AppState& state, WindowKind kind, WindowEventKind event) {
  using enum WindowKind;
  switch (event) {
    case WindowEventKind::Moved:
    case WindowEventKind::Resized:
      if (kind != ColorPicker) record_window_geometry(state, kind);
      return;
    case WindowEventKind::FocusGained:
      if (kind == Main || kind == Settings) push_ui_state(state);
      return;
    case WindowEventKind::CloseRequested:
      switch (kind) {
        case Main:
          persist_window_geometry(state, Main, true);
          if (state.quitting)
            state.exit_requested = true;
          else
            hide_main_window(state);
          return;
        case Settings: cancel_settings(state); return;
        case ColorPicker: close_color_picker(state); return;
        case Updater: hide_updater_window(state); return;
      }
      return;
    case WindowEventKind::Destroyed:
      if (kind == Settings) {
        close_color_picker(state);
        drop_window(state, Settings);
        state.settings_shown = false;
      } else if (kind == Updater) {
        drop_window(state, Updater);
      }
      return;
  }
}

}  // namespace quillbox
