#include "desktop/windows.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "build_info/build_info.hpp"
#include "config/config_file.hpp"
#include "core/assets.hpp"
#include "core/file.hpp"
#include "core/text.hpp"
#include "desktop/log_mirror.hpp"
#include "platform/platform_texts.hpp"
#include "web/qr.hpp"

namespace quillbox {

namespace {

std::string json_text(std::string_view text) { return to_compact_json(Json(std::string(text))); }

std::string_view asset_or_empty(std::string_view name) { return embedded_asset(name).value_or(std::string_view{}); }

std::optional<WindowPosition> visible_position(std::optional<std::int32_t> x, std::optional<std::int32_t> y,
                                               double width, double height, const std::vector<ScreenRect>& monitors) {
  if (!is_position_visible(x, y, static_cast<float>(width), static_cast<float>(height), monitors)) return std::nullopt;
  return WindowPosition{*x, *y};
}

struct StoredGeometry {
  std::optional<std::int32_t> AppConfig::*x;
  std::optional<std::int32_t> AppConfig::*y;
  float AppConfig::*width;
  float AppConfig::*height;
};

std::optional<StoredGeometry> stored_geometry(WindowKind kind) {
  switch (kind) {
    case WindowKind::Main:
      return StoredGeometry{&AppConfig::main_window_x, &AppConfig::main_window_y, &AppConfig::main_window_width,
                            &AppConfig::main_window_height};
    case WindowKind::Settings:
      return StoredGeometry{&AppConfig::settings_window_x, &AppConfig::settings_window_y,
                            &AppConfig::settings_window_width, &AppConfig::settings_window_height};
    case WindowKind::Updater:
      return StoredGeometry{&AppConfig::updater_window_x, &AppConfig::updater_window_y,
                            &AppConfig::updater_window_width, &AppConfig::updater_window_height};
    case WindowKind::ColorPicker: break;
  }
  return std::nullopt;
}

WindowParams persistent_window_params(WindowKind kind, const AppConfig& config,
                                      const std::vector<ScreenRect>& monitors) {
  const auto& rule = window_size_rule(kind);
  const auto stored = *stored_geometry(kind);
  WindowParams params;
  params.kind = kind;
  params.width = clamp_window_size(config.*stored.width, rule.default_width, rule.min_width, rule.max_width);
  params.height = clamp_window_size(config.*stored.height, rule.default_height, rule.min_height, rule.max_height);
  params.min_width = rule.min_width;
  params.min_height = rule.min_height;
  params.position = visible_position(config.*stored.x, config.*stored.y, params.width, params.height, monitors);
  params.title = window_title(kind, resolve_language(config.language));
  return params;
}

void evaluate(AppState& state, WindowKind kind, const std::string& script) {
  if (auto* window = state.window(kind)) window->evaluate_script(script);
}

std::string call_script(std::string_view prefix, std::string_view argument) {
  std::string script(prefix);
  script += argument;
  script += ");";
  return script;
}

}  // namespace

const WindowSizeRule& window_size_rule(WindowKind kind) {
  static const WindowSizeRule kMain{880, 1165, 760, 3840, 560, 2160};
  static const WindowSizeRule kSettings{800, 800, 720, 3840, 560, 2160};
  static const WindowSizeRule kPicker{800, 530, 800, 800, 530, 530};
  static const WindowSizeRule kUpdater{620, 480, 480, 3840, 400, 2160};
  switch (kind) {
    case WindowKind::Main: return kMain;
    case WindowKind::Settings: return kSettings;
    case WindowKind::ColorPicker: return kPicker;
    case WindowKind::Updater: return kUpdater;
  }
  return kMain;
}

double clamp_window_size(double stored, double fallback, double low, double high) {
  if (!std::isfinite(stored)) return fallback;
  return std::clamp(stored, low, high);
}

std::string main_window_title(UiLanguage language) {
  std::string title(language_attributes(language).app_title);
  title += " v";
  title += build_info::kVersion;
  return title;
}

std::string window_title(WindowKind kind, UiLanguage language) {
  switch (kind) {
    case WindowKind::Main: return main_window_title(language);
    case WindowKind::Settings: return std::string(lookup_text(language, "settingsTitle"));
    case WindowKind::ColorPicker: return std::string(lookup_text(language, "pickerTitle"));
    case WindowKind::Updater: return std::string(lookup_text(language, "updaterWindowTitle"));
  }
  return {};
}

UiLanguage effective_language(const AppState& state) { return resolve_language(state.settings().language); }

WindowParams main_window_params(const AppConfig& config, const std::vector<ScreenRect>& monitors) {
  auto params = persistent_window_params(WindowKind::Main, config, monitors);
  params.visible = true;
  params.html = asset_or_empty("main/index.html");
  params.window_error = "failed to create main window";
  params.webview_error = "failed to create main WebView";
  return params;
}

WindowParams settings_window_params(const AppConfig& config, const std::vector<ScreenRect>& monitors, bool visible) {
  auto params = persistent_window_params(WindowKind::Settings, config, monitors);
  params.visible = visible;
  params.html = asset_or_empty("settings/index.html");
  params.window_error = "failed to create settings window";
  params.webview_error = "failed to create settings WebView";
  return params;
}

std::string window_creation_error_text(const Error& error, std::string_view runtime_version) {
  return error.full_text() + "; " + std::string(platform_texts().web_runtime) +
         " runtime: " + std::string(runtime_version);
}

void adopt_window(AppState& state, const WindowParams& params, std::unique_ptr<WebWindow> window) {
  auto& slot = state.slot(params.kind);
  slot.window = std::move(window);
  slot.geometry = WindowGeometry{params.width, params.height, params.position, std::nullopt};
  slot.last_state.clear();
}

Result<void> create_settings_window(AppState& state, bool visible) {
  if (!state.factory) return Error("failed to create settings window");
  auto params = settings_window_params(state.settings(), state.factory->monitors(), visible);
  auto created = state.factory->create(params);
  if (!created) return Error(window_creation_error_text(created.error(), state.factory->runtime_version()));
  adopt_window(state, params, std::move(created.value()));
  state.settings_shown = visible;
  return success();
}

void log_message(AppState& state, MessageKey key, std::string_view detail) {
  std::string line(host_message(state.settings().language, key));
  line += detail;
  append_log(state.log_text, line);
}

void record_window_geometry(AppState& state, WindowKind kind) {
  if (kind == WindowKind::ColorPicker) return;
  auto& slot = state.slot(kind);
  // An unmapped X window has no place of its own yet; there is nothing to keep.
  if (!slot.window || !slot.window->is_visible() || !slot.window->is_normal()) return;
  const auto size = slot.window->client_size();
  slot.geometry.width = size.width;
  slot.geometry.height = size.height;
  slot.geometry.position = slot.window->outer_position();
  slot.geometry.changed = state.now();
}

void persist_window_geometry(AppState& state, WindowKind kind, bool force) {
  const auto stored = stored_geometry(kind);
  if (!stored) return;
  auto& slot = state.slot(kind);
  if (!slot.window) return;
  if (force) {
    if (slot.window->is_normal()) record_window_geometry(state, kind);
    if (!slot.geometry.changed) return;
  } else {
    if (!slot.geometry.changed) return;
    if (state.now() - *slot.geometry.changed < std::chrono::milliseconds(700)) return;
  }
  slot.geometry.changed.reset();

  const auto& rule = window_size_rule(kind);
  const auto width =
      static_cast<float>(clamp_window_size(slot.geometry.width, rule.default_width, rule.min_width, rule.max_width));
  const auto height = static_cast<float>(
      clamp_window_size(slot.geometry.height, rule.default_height, rule.min_height, rule.max_height));
  std::optional<std::int32_t> x, y;
  if (slot.geometry.position) {
    x = slot.geometry.position->x;
    y = slot.geometry.position->y;
  }
  const auto& memory = state.settings();
  constexpr float kEpsilon = 1.1920929e-7f;
  if (memory.*stored->x == x && memory.*stored->y == y && std::fabs(memory.*stored->width - width) < kEpsilon &&
      std::fabs(memory.*stored->height - height) < kEpsilon) {
    return;
  }
  auto saved = change_config(
      state.settings_path, state.settings(),
      [&](AppConfig& fresh) {
        fresh.*stored->x = x;
        fresh.*stored->y = y;
        fresh.*stored->width = width;
        fresh.*stored->height = height;
      },
      stored->x, stored->y, stored->width, stored->height);
  if (!saved) {
    log_message(state,
                kind == WindowKind::Main ? MessageKey::main_position_save_failed_prefix
                                         : MessageKey::settings_position_save_failed_prefix,
                saved.error().message());
  }
}

std::string status_message(const AppState& state) {
  const auto language = effective_language(state);
  if (state.input_activity) return std::string(status_receiving_text(language));
  if (state.service.service_running) return format_running_status(language, state.service.connection_count);
  return std::string(status_stopped_text(language));
}

const std::vector<std::string>& theme_palette() {
  static const std::vector<std::string> palette = [] {
    struct Rgb {
      double r, g, b;
    };
    auto mix = [](Rgb a, Rgb b, double x) {
      auto channel = [x](double from, double to) { return std::clamp(std::trunc(from + (to - from) * x), 0.0, 255.0); };
      return Rgb{channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
    };
    auto hex = [](Rgb c) {
      char text[8];
      std::snprintf(text, sizeof text, "#%02X%02X%02X", static_cast<unsigned>(c.r), static_cast<unsigned>(c.g),
                    static_cast<unsigned>(c.b));
      return std::string(text);
    };
    const Rgb white{255, 255, 255}, grey{0x85, 0x85, 0x85}, black{0, 0, 0};
    const Rgb bases[8] = {{0xC0, 0x00, 0x00}, {0xFF, 0xC0, 0x00}, {0xFF, 0xFF, 0x00}, {0x92, 0xD0, 0x50},
                          {0x00, 0xB0, 0x50}, {0x00, 0xB0, 0xF0}, {0x00, 0x70, 0xC0}, {0x70, 0x30, 0xA0}};
    std::vector<std::string> out;
    for (int i = 0; i < 12; ++i) {
      out.push_back(hex(mix(white, grey, i / 11.0)));
      for (const auto& base : bases) {
        if (i == 6)
          out.push_back(hex(base));
        else if (i < 6)
          out.push_back(hex(mix(base, white, (6 - i) / 7.0 * 0.85)));
        else
          out.push_back(hex(mix(base, black, (i - 6) / 6.0 * 0.75)));
      }
      out.push_back(hex(mix(grey, black, i / 11.0)));
    }
    return out;
  }();
  return palette;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

namespace {

// Pieces that change only with the language, the Language setting or the
// address; rebuilt when their key changes.
void refresh_ui_cache(AppState& state, UiLanguage language) {
  auto& cache = state.ui_cache;
  std::string key = state.settings().language + '\n' + std::string(language_code(language));
  if (key != cache.key) {
    cache.key = std::move(key);
    auto defaults = AppConfig::defaults(language);
    defaults.language = state.settings().language;
    defaults.shortcut_pad_slots = default_shortcut_pad(language);
    cache.defaults_json = to_compact_json(defaults.to_json());
    Json options = Json::array();
    for (auto each : kAllLanguages) {
      const auto& attributes = language_attributes(each);
      Json option = Json::object();
      option["mode"] = std::string(attributes.code);
      option["label"] = std::string(attributes.label);
      option["htmlLang"] = std::string(attributes.html_lang);
      options.push_back(std::move(option));
    }
    cache.language_options_json = to_compact_json(options);
    cache.ui_text_json = to_compact_json(build_ui_text(language));
    cache.fix_lan_guide_url_json = json_text(site_page_url(language, "/tutorials/fix-lan-connection/"));
  }
  if (cache.qr_url != state.service.server_url || cache.qr_svg_json.empty()) {
    cache.qr_url = state.service.server_url;
    cache.qr_svg_json = json_text(cache.qr_url.empty() ? std::string() : build_qr_svg(cache.qr_url));
  }
}

const std::string& theme_colors_json() {
  static const std::string text = [] {
    Json colors = Json::array();
    for (const auto& color : theme_palette()) colors.push_back(color);
    return to_compact_json(colors);
  }();
  return text;
}

const std::string& logo_data_uri_json() {
  static const std::string text =
      json_text("data:image/x-icon;base64," + base64_encode(asset_or_empty("icon/quillbox.ico")));
  return text;
}

const std::string& default_background_url() {
  static const std::string url = "data:image/jpeg;base64," + base64_encode(asset_or_empty("background/default.jpg"));
  return url;
}

const char* boolean(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string build_ui_state(AppState& state) {
  const auto language = effective_language(state);
  refresh_ui_cache(state, language);
  const auto& cache = state.ui_cache;
  const auto& settings = state.settings();
  const bool auto_start = state.services.is_auto_start_enabled && state.services.is_auto_start_enabled();
  const std::string base_url(build_info::kSiteBaseUrl);

  std::string out = "{";
  out.reserve(cache.ui_text_json.size() + logo_data_uri_json().size() + state.log_text.size() + 16384);
  // Members are written in their fixed order, values already as JSON.
  auto add = [&out](std::string_view name, std::string_view json) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += json;
  };
  add("appTitle", json_text(language_attributes(language).app_title));
  add("config", to_compact_json(settings.to_json()));
  add("defaults", cache.defaults_json);
  add("autoStart", boolean(auto_start));
  add("url", json_text(state.service.server_url));
  add("qrSvg", cache.qr_svg_json);
  add("serviceRunning", boolean(state.service.service_running));
  add("connectionCount", std::to_string(state.service.connection_count));
  add("statusMessage", json_text(status_message(state)));
  add("logText", json_text(state.log_text));
  add("protectionLocked", boolean(state.protection_locked));
  add("foregroundWindow", json_text(state.foreground_line));
  add("themeColors", theme_colors_json());
  add("logoDataUri", logo_data_uri_json());
  add("languageMode", json_text(settings.language));
  add("language", json_text(language_code(language)));
  add("htmlLang", json_text(language_attributes(language).html_lang));
  add("languageOptions", cache.language_options_json);
  add("uiText", cache.ui_text_json);
  add("fixLanGuideUrl", cache.fix_lan_guide_url_json);
  add("currentVersion", json_text(build_info::kVersion));
  add("updateBaseUrl", json_text(base_url));
  add("updateInfoUrl", json_text(base_url + "/update/"));
  add("updateCheckIntervalDays", std::to_string(build_info::QUILLBOX_UPDATE_CHECK_INTERVAL_DAYS));
  add("availableUpdateVersion", state.offer ? json_text(state.offer->version) : std::string("null"));
  add("updateActionPending", boolean(state.update_action_pending));
  add("updateInstalling", boolean(state.update_installing));
  add("manualUpdateChecking", boolean(state.manual_update_checking));
  out += '}';
  return out;
}

std::string home_background_json(AppState& state) {
  const auto& settings = state.settings();
  std::string key = settings.home_background_mode;
  std::filesystem::path path;
  bool is_file = false;
  if (settings.home_background_mode == "CustomImage") {
    auto trimmed = trim(settings.home_background_image_path);
    while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
    key += '\n';
    key += trimmed;
    if (!trimmed.empty()) {
      path = std::filesystem::path(std::string(trimmed));
      std::error_code ec;
      const auto status = std::filesystem::status(path, ec);
      if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        const auto size = std::filesystem::file_size(path, ec);
        const auto written = std::filesystem::last_write_time(path, ec);
        if (!ec) {
          is_file = true;
          key += '\n' + std::to_string(size) + '\n' + std::to_string(written.time_since_epoch().count());
        }
      }
    }
  }
  if (key == state.home_background_key && !state.home_background_text.empty()) return state.home_background_text;

  Json background = Json::object();
  if (settings.home_background_mode == "SolidColor") {
    background["kind"] = "solid";
    background["url"] = "";
  } else {
    std::string url;
    if (is_file) {
      const auto extension = ascii_lower(path.extension().string());
      std::string_view media;
      if (extension == ".jpg" || extension == ".jpeg")
        media = "image/jpeg";
      else if (extension == ".png")
        media = "image/png";
      else if (extension == ".bmp")
        media = "image/bmp";
      if (!media.empty()) {
        if (auto bytes = read_file(path)) {
          url = "data:" + std::string(media) + ";base64," + base64_encode(bytes.value());
        }
      }
    }
    background["kind"] = "image";
    background["url"] = url.empty() ? default_background_url() : url;
  }
  state.home_background_key = std::move(key);
  state.home_background_text = to_compact_json(background);
  return state.home_background_text;
}

void push_home_background(AppState& state) {
  auto text = home_background_json(state);
  if (text == state.last_home_background) return;
  evaluate(state, WindowKind::Main, call_script("window.__QUILLBOX_SET_HOME_BACKGROUND__(", text));
  state.last_home_background = std::move(text);
}

void push_ui_state(AppState& state) {
  auto text = build_ui_state(state);
  auto& main = state.slot(WindowKind::Main);
  if (text != main.last_state) {
    evaluate(state, WindowKind::Main, call_script("window.__QUILLBOX_SET_STATE__(", text));
    main.last_state = text;
  }
  auto& settings = state.slot(WindowKind::Settings);
  if (state.settings_shown && settings.window && text != settings.last_state) {
    settings.window->evaluate_script(call_script("window.__QUILLBOX_SET_STATE__(", text));
    settings.last_state = std::move(text);
  }
  push_home_background(state);
  // The picker and updater pushes come with their own windows.
}

void reset_settings_page(AppState& state) {
  evaluate(state, WindowKind::Settings, "window.__QUILLBOX_RESET_SETTINGS__?.();");
  state.slot(WindowKind::Settings).last_state.clear();
}

void push_update_result(AppState& state, std::string_view message) {
  Json argument = Json::object();
  argument["message"] = std::string(message);
  evaluate(state, WindowKind::Main, call_script("window.__QUILLBOX_UPDATE_RESULT__(", to_compact_json(argument)));
}

Result<IpcEnvelope> parse_ipc_envelope(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return parsed.error();
  const Json& value = parsed.value();
  IpcEnvelope envelope{{}, Json(nullptr)};
  if (value.is_object()) {
    const auto cmd = value.find("cmd");
    if (cmd == value.end()) return Error("missing field `cmd`");
    if (!cmd->is_string()) return Error("invalid type for `cmd`: expected a string");
    envelope.cmd = cmd->get<std::string>();
    if (const auto payload = value.find("payload"); payload != value.end()) envelope.payload = *payload;
    return envelope;
  }
  if (value.is_array()) {
    if (value.empty() || value.size() > 2) return Error("expected an array of one or two elements");
    if (!value[0].is_string()) return Error("invalid type for `cmd`: expected a string");
    envelope.cmd = value[0].get<std::string>();
    if (value.size() == 2) envelope.payload = value[1];
    return envelope;
  }
  return Error("expected an object or an array");
}

}  // namespace quillbox
