#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_event.hpp"
#include "app/tray_command.hpp"
#include "build_info/build_info.hpp"
#include "config/app_config.hpp"
#include "core/error.hpp"
#include "desktop/log_mirror.hpp"
#include "i18n/language.hpp"
#include "platform/desktop_services.hpp"
#include "platform/tray.hpp"
#include "platform/window_system.hpp"
#include "update/reminder.hpp"
#include "update/replacement.hpp"
#include "web/web_service.hpp"

namespace quillbox {

using Clock = std::chrono::steady_clock;

// What a window remembers of its own size and place until it is saved.
struct WindowGeometry {
  double width = 0;  // client area, in the units windows are made with
  double height = 0;
  std::optional<WindowPosition> position;    // outer position, when known
  std::optional<Clock::time_point> changed;  // none: nothing waits to be saved
};

struct WindowSlot {
  std::unique_ptr<WebWindow> window;  // none while the window does not exist
  WindowGeometry geometry;
  std::string last_state;  // the last text pushed by the window's state push
};

// The UI-state pieces that only change with the language or the settings;
// built once per change instead of five times a second.
struct UiStateCache {
  std::string key;
  std::string defaults_json;
  std::string language_options_json;
  std::string ui_text_json;
  std::string fix_lan_guide_url_json;
  std::string qr_url;
  std::string qr_svg_json;
};

// The phones' web service and what the windows show of it.
struct ServiceSlot {
  WebService web;
  WebServiceOptions options;
  // Picks the IPv4 address (host byte order) for the server URL; the LAN
  // address when empty.
  std::function<std::uint32_t()> pick_address;
  bool service_running = false;
  std::uint64_t connection_count = 0;
  // The address phones open; empty while there is no access key.
  std::string server_url;
  // Why there is no access key (it could be neither read nor made); empty
  // while there is one.
  std::string key_failure;
};

// The color the picker is open for; at most one at a time.
struct PickRequest {
  std::string field;  // a settings color field
  std::string label;
  std::string current_color;
  std::string default_color;
  friend bool operator==(const PickRequest&, const PickRequest&) = default;
};

// What the main thread asks of the update engine. Each start runs its
// operation on a thread of its own and reports with events; an error means
// the thread could not be started. An empty hook starts nothing.
struct UpdateActions {
  std::function<Result<void>(UiLanguage language)> start_manual_check;
  std::function<Result<void>()> start_install;
  std::function<Result<void>(const ReminderRequest& request)> start_reminder;
  // Hands a verified download to the replacement helper.
  std::function<Result<PendingUpdateStart>()> start_pending_update;
};

// The main thread's state. Only the main thread touches it.
struct AppState {
  std::filesystem::path settings_path;
  AppConfig config;  // the settings in use; the web service gets copies
  ServiceSlot service;

  LogMirror log;
  std::string foreground_line;
  bool protection_locked = true;
  std::optional<Clock::time_point> input_activity;
  Clock::time_point last_foreground_scan{};

  bool quitting = false;
  bool exit_requested = false;

  bool update_action_pending = false;
  bool update_installing = false;
  bool manual_update_checking = false;
  bool latest_confirmed = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> download_progress;
  // Whether the updater page has said it loaded since its window was made;
  // a result sent before that may have reached no page, so the last one is
  // kept and sent again when the page is ready.
  bool updater_page_ready = false;
  std::optional<std::string> updater_result_before_ready;
  std::optional<AvailableUpdateInfo> offer;
  UpdateActions update;

  EventReceiver events;
  TrayCommandChannel::Receiver tray_commands;
  std::unique_ptr<TrayControl> tray;  // none when the tray is unavailable

  std::array<WindowSlot, kWindowKindCount> windows;
  bool settings_shown = false;
  std::optional<PickRequest> pick_request;  // only while the picker is in use
  // When a reloaded page was last logged: the windows share one web process,
  // so one crash reloads them all within moments, and that is one line.
  std::optional<Clock::time_point> page_reload_logged;

  // Home background: the key of the computed value, its text, and the text
  // last pushed to the main page.
  std::string home_background_key;
  std::string home_background_text;
  std::string last_home_background;

  UiStateCache ui_cache;
  // The UiState members the main page holds, as compact JSON in member
  // order, so that a push carries only those that changed.
  std::vector<std::string> main_page_members;

  // The web site the links point to; empty: the program offers no site links.
  std::string site_base_url{build_info::kSiteBaseUrl};
  // Where update offers come from (the manifest's base URL, ending in
  // "/update/"); empty: the build names none.
  std::string update_info_url{build_info::kUpdateBaseUrl};
  // The installed program: the package manager updates it, so it never
  // checks for updates itself.
  bool package_managed = false;

  WindowFactory* factory = nullptr;
  DesktopServices services;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };

  AppConfig& settings() { return config; }
  const AppConfig& settings() const { return config; }
  WindowSlot& slot(WindowKind kind) { return windows[static_cast<std::size_t>(kind)]; }
  WebWindow* window(WindowKind kind) { return slot(kind).window.get(); }
  Clock::time_point now() const { return clock(); }
};

// The language the current settings resolve to.
inline UiLanguage effective_language(const AppState& state) { return resolve_language(state.settings().language); }

}  // namespace quillbox
