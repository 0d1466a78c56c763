#include "desktop/ui_state.hpp"

#include "build_info/build_info.hpp"
#include "core/assets.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "desktop/home_background.hpp"
#include "desktop/theme_palette.hpp"
#include "desktop/windows.hpp"
#include "i18n/text_tables.hpp"
#include "web/qr.hpp"

namespace quillbox {

namespace {

std::string json_text(std::string_view text) { return to_compact_json(Json(std::string(text))); }

// Pieces that change only with the language, the Language setting, the
// site or the address; rebuilt when their key changes.
void refresh_ui_cache(AppState& state, UiLanguage language) {
  auto& cache = state.ui_cache;
  std::string key =
      state.settings().language + '\n' + std::string(language_code(language)) + '\n' + state.site_base_url;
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
    cache.fix_lan_guide_url_json =
        json_text(site_page_url(state.site_base_url, language, "/tutorials/fix-lan-connection/"));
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
  static const std::string text = json_text(
      "data:image/x-icon;base64," + base64_encode(embedded_asset("icon/quillbox.ico").value_or(std::string_view{})));
  return text;
}

const char* boolean(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string build_ui_state(AppState& state) {
  const auto language = effective_language(state);
  refresh_ui_cache(state, language);
  const auto& cache = state.ui_cache;
  const auto& settings = state.settings();
  const bool auto_start = state.services.is_auto_start_enabled && state.services.is_auto_start_enabled();
  const std::string& base_url = state.site_base_url;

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
  add("updateInfoUrl", json_text(base_url.empty() ? std::string() : base_url + "/update/"));
  add("updateCheckIntervalDays", std::to_string(build_info::kUpdateCheckIntervalDays));
  add("availableUpdateVersion", state.offer ? json_text(state.offer->version) : std::string("null"));
  add("updateActionPending", boolean(state.update_action_pending));
  add("updateInstalling", boolean(state.update_installing));
  add("manualUpdateChecking", boolean(state.manual_update_checking));
  out += '}';
  return out;
}

std::string status_message(const AppState& state) {
  const auto language = effective_language(state);
  if (state.input_activity) return std::string(status_receiving_text(language));
  if (state.service.service_running) return format_running_status(language, state.service.connection_count);
  return std::string(status_stopped_text(language));
}

void push_ui_state(AppState& state) {
  auto text = build_ui_state(state);
  auto& main = state.slot(WindowKind::Main);
  if (text != main.last_state) {
    call_page_function(state, WindowKind::Main, "__QUILLBOX_SET_STATE__", text);
    main.last_state = text;
  }
  auto& settings = state.slot(WindowKind::Settings);
  if (state.settings_shown && settings.window && text != settings.last_state) {
    call_page_function(state, WindowKind::Settings, "__QUILLBOX_SET_STATE__", text);
    settings.last_state = std::move(text);
  }
  push_home_background(state);
  // The color picker and the updater page are pushed to once those windows
  // exist; both are open work.
}

void reset_settings_page(AppState& state) {
  if (auto* window = state.window(WindowKind::Settings))
    window->evaluate_script("window.__QUILLBOX_RESET_SETTINGS__?.();");
  state.slot(WindowKind::Settings).last_state.clear();
}

void push_update_result(AppState& state, std::string_view message) {
  Json argument = Json::object();
  argument["message"] = std::string(message);
  call_page_function(state, WindowKind::Main, "__QUILLBOX_UPDATE_RESULT__", to_compact_json(argument));
}

}  // namespace quillbox
