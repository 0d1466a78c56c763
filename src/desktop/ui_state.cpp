#include "desktop/ui_state.hpp"

#include <iterator>
#include <vector>

#include "build_info/build_info.hpp"
#include "build_info/program_version.hpp"
#include "core/assets.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "desktop/color_picker.hpp"
#include "desktop/home_background.hpp"
#include "desktop/theme_palette.hpp"
#include "desktop/update_commands.hpp"
#include "desktop/windows.hpp"
#include "i18n/text_tables.hpp"
#include "web/help_page.hpp"
#include "web/qr.hpp"

namespace quillbox {

namespace {

// Quotes and escapes the text, so the result can stand in a document as a finished JSON value; an
// empty text becomes two quote marks.
std::string json_text(std::string_view text) { return to_compact_json(Json(std::string(text))); }

// Pieces that change only with the language, the Language setting, the
// site or the address; rebuilt when their key changes.
void refresh_ui_cache(AppState& state, UiLanguage language) {
  auto& cache = state.ui_cache;
  // The guide's address names the port of the running service.
  const std::string guide_port = state.service.service_running ? std::to_string(state.settings().port) : "";
  // The inputs of the pieces below are all part of the key. A new input has to be added here too,
  // or the cached text would stay old after it changes.
  std::string key = state.settings().language + '\n' + std::string(language_code(language)) + '\n' +
                    state.site_base_url + '\n' + guide_port;
  if (key != cache.key) {
    cache.key = std::move(key);
    auto defaults = AppConfig::defaults(language);
    // Puts the saved Language setting in place of the default one, which is why the key holds it
    // beside the effective language.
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
    // Empty while the service is stopped: then only "open_fix_lan_guide"
    // can show the guide, from a file.
    cache.fix_lan_guide_url_json =
        json_text(guide_port.empty() ? std::string() : lan_guide_url(state.settings().port, language));
  }
  // The QR code has its own check because it depends on the server address alone. The empty test
  // covers a first call without an address: both addresses are equal then, yet nothing was built.
  // Afterwards the text is at least two quote marks, so it is not built again.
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

// The members of UiState in their fixed order, each value as compact JSON;
// the log's value is left empty (it is sent whole or as a change).
constexpr std::string_view kMemberNames[] = {"appTitle",
                                             "config",
                                             "defaults",
                                             "autoStart",
                                             "url",
                                             "qrSvg",
                                             "serviceRunning",
                                             "connectionCount",
                                             "statusMessage",
                                             "logText",
                                             "protectionLocked",
                                             "foregroundWindow",
                                             "themeColors",
                                             "logoDataUri",
                                             "languageMode",
                                             "language",
                                             "htmlLang",
                                             "languageOptions",
                                             "uiText",
                                             "fixLanGuideUrl",
                                             "currentVersion",
                                             "updateBaseUrl",
                                             "updateInfoUrl",
                                             "updateCheckIntervalDays",
                                             "packageManaged",
                                             "availableUpdateVersion",
                                             "updateActionPending",
                                             "updateInstalling",
                                             "manualUpdateChecking"};
constexpr std::size_t kMemberCount = std::size(kMemberNames);
// Position of the log in the list; the assertion below stops the build when a member is inserted
// ahead of it without moving this number.
constexpr std::size_t kLogMember = 9;
static_assert(kMemberNames[kLogMember] == "logText");

std::vector<std::string> member_values(AppState& state) {
  const auto language = effective_language(state);
  refresh_ui_cache(state, language);
  const auto& cache = state.ui_cache;
  const auto& settings = state.settings();
  const bool auto_start = state.services.is_auto_start_enabled && state.services.is_auto_start_enabled();
  const std::string& base_url = state.site_base_url;
  return {json_text(language_attributes(language).app_title),
          to_compact_json(settings.to_json()),
          cache.defaults_json,
          boolean(auto_start),
          json_text(address_text(state)),
          cache.qr_svg_json,
          boolean(state.service.service_running),
          std::to_string(state.service.connection_count),
          json_text(status_message(state)),
          std::string(),
          boolean(state.protection_locked),
          json_text(state.foreground_line),
          theme_colors_json(),
          logo_data_uri_json(),
          json_text(settings.language),
          json_text(language_code(language)),
          json_text(language_attributes(language).html_lang),
          cache.language_options_json,
          cache.ui_text_json,
          cache.fix_lan_guide_url_json,
          json_text(build_info::program_version()),
          json_text(base_url),
          json_text(state.update_info_url),
          std::to_string(build_info::kUpdateCheckIntervalDays),
          boolean(state.package_managed),
          state.offer ? json_text(state.offer->version) : std::string("null"),
          boolean(state.update_action_pending),
          boolean(state.update_installing),
          boolean(state.manual_update_checking)};
}

// A length above 1 means a member already follows the opening brace, so a comma is due. `name` is
// written without escaping, and `json` must be finished JSON.
void add_member(std::string& out, std::string_view name, std::string_view json) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += name;
  out += "\":";
  out += json;
}

// Reads the log straight from the state, because its entry in `values` is empty.
std::string whole_state(const AppState& state, const std::vector<std::string>& values) {
  std::string out = "{";
  out.reserve(state.log.text().size() + 65536);
  for (std::size_t i = 0; i < kMemberCount; ++i) {
    add_member(out, kMemberNames[i], i == kLogMember ? json_text(state.log.text()) : values[i]);
  }
  out += '}';
  return out;
}

// The members that differ from what the main page holds, and the log's
// change; "{}" when nothing changed.
std::string main_page_changes(AppState& state, const std::vector<std::string>& values) {
  // `sent` is updated while the text is built, so the caller has to deliver the result; a dropped
  // one would leave the page behind. If only manualUpdateChecking turned on, the result is
  // {"manualUpdateChecking":true}.
  auto& sent = state.main_page_members;
  std::string out = "{";
  for (std::size_t i = 0; i < kMemberCount; ++i) {
    if (i == kLogMember) {
      const auto change = state.log.take_change();
      if (change.replaced) {
        add_member(out, "logText", json_text(state.log.text()));
      } else {
        // Zero cuts and an empty addition are left out, so an unchanged log adds nothing and the
        // result can stay "{}".
        if (change.cut_start > 0) add_member(out, "logCutStart", std::to_string(change.cut_start));
        if (change.cut_end > 0) add_member(out, "logCutEnd", std::to_string(change.cut_end));
        if (!change.appended.empty()) add_member(out, "logAppend", json_text(change.appended));
      }
    } else if (values[i] != sent[i]) {
      add_member(out, kMemberNames[i], values[i]);
      sent[i] = values[i];
    }
  }
  out += '}';
  return out;
}

}  // namespace

// The reference points into the cache, whose text is replaced when the language changes; copy it
// to keep it longer.
const std::string& ui_text_json(AppState& state) {
  refresh_ui_cache(state, effective_language(state));
  return state.ui_cache.ui_text_json;
}

std::string build_ui_state(AppState& state) { return whole_state(state, member_values(state)); }

std::string address_text(const AppState& state) {
  if (!state.service.server_url.empty() || state.service.key_failure.empty()) return state.service.server_url;
  return std::string(host_message(effective_language(state), MessageKey::access_key_missing_prefix)) +
         state.service.key_failure;
}

std::string status_message(const AppState& state) {
  const auto language = effective_language(state);
  // Input activity wins over the running text, which in turn wins over the stopped text.
  if (state.input_activity) return std::string(status_receiving_text(language));
  if (state.service.service_running) return format_running_status(language, state.service.connection_count);
  return std::string(status_stopped_text(language));
}

void push_ui_state(AppState& state) {
  auto values = member_values(state);
  auto& main = state.slot(WindowKind::Main);
  // The size test covers the time before any list was stored. For the main page last_state serves
  // as a marker here: it keeps the last whole document and does not follow the changes sent after
  // it.
  if (main.last_state.empty() || state.main_page_members.size() != kMemberCount) {
    main.last_state = whole_state(state, values);
    call_page_function(state, WindowKind::Main, "__QUILLBOX_SET_STATE__", main.last_state);
    // Later log changes must count from the whole log the page just got, or it would receive the
    // same text twice.
    state.log.mark_sent();
    state.main_page_members = values;
  } else if (auto changes = main_page_changes(state, values); changes != "{}") {
    call_page_function(state, WindowKind::Main, "__QUILLBOX_UPDATE_STATE__", changes);
  }
  auto& settings = state.slot(WindowKind::Settings);
  if (state.settings_shown && settings.window) {
    // The log is part of this text, so each new log line resends the whole document while the
    // settings page is shown.
    auto text = whole_state(state, values);
    if (text != settings.last_state) {
      call_page_function(state, WindowKind::Settings, "__QUILLBOX_SET_STATE__", text);
      settings.last_state = std::move(text);
    }
  }
  push_home_background(state);
  push_picker_state(state);
  push_updater_state(state);
}

// The script does nothing in a page that has not defined the function. last_state is cleared even
// without a window, which keeps push_ui_state from skipping the next document as unchanged.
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
