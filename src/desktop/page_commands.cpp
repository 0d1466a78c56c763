/*
 * Turns a page's text message into a call on the desktop state. handle_desktop_command() parses
 * the text, and route() looks the command up by name, takes its entry from kRoutes, checks that
 * the sending window may use it and calls the handler. Handlers return nothing: they change the
 * state or the windows and log what fails, and the push of the UI state after routing shows the
 * pages the outcome.
 */
#include "desktop/page_commands.hpp"

#include <array>
#include <string>

#include "desktop/app_log.hpp"
#include "desktop/color_picker.hpp"
#include "desktop/main_window.hpp"
#include "desktop/page_protocol.hpp"
#include "desktop/service_control.hpp"
#include "desktop/settings_commands.hpp"
#include "desktop/ui_state.hpp"
#include "desktop/update_commands.hpp"
#include "desktop/windows.hpp"
#include "i18n/text_tables.hpp"
#include "web/help_page.hpp"

namespace quillbox {

namespace {

using Senders = unsigned;

// Sets one bit per window kind, so a list of the kinds with values 0 and 2 gives 1 | 4 = 5. A
// kind's value must stay below the number of bits in unsigned.
constexpr Senders senders_of(std::initializer_list<WindowKind> kinds) {
  Senders senders = 0;
  for (auto kind : kinds) senders |= 1u << static_cast<unsigned>(kind);
  return senders;
}
// Every bit is set, so the test in route() passes for each window kind.
constexpr Senders kAnyWindow = ~0u;

using Handler = void (*)(AppState& state, const Json& payload);

struct CommandRoute {
  PageCommand command;
  Senders senders;
  Handler handle;  // none: accepted and ignored
};

// A page that has just loaded holds nothing, so the records of what it was last sent are emptied.
// Otherwise push_home_background() would find the text unchanged and send nothing.
void pages_ready(AppState& state, const Json&) {
  state.slot(WindowKind::Main).last_state.clear();
  state.last_home_background.clear();
}

void toggle_service(AppState& state, const Json&) {
  if (state.service.service_running) {
    stop_web_service(state);
    return;
  }
  // A failed start leaves service_running false, so the next toggle tries to start again.
  log_failure(state, MessageKey::start_service_failed_prefix, start_web_service(state));
}

void set_language(AppState& state, const Json& payload) {
  std::string mode = "System";
  // The member is chosen by presence, not by type: {"languageMode": 5, "language": "en"} gives
  // "System", because languageMode is there but is not a string. A payload that is no object gives
  // "System" too.
  const char* member = payload.is_object() && payload.contains("languageMode") ? "languageMode" : "language";
  if (payload.is_object()) {
    if (const auto found = payload.find(member); found != payload.end() && found->is_string()) {
      mode = found->get<std::string>();
    }
  }
  switch_language(state, mode);
}

// An empty address means the build names no site: nothing to open.
void open_address(AppState& state, const std::string& url) {
  if (url.empty() || !state.services.open_url) return;
  log_failure(state, MessageKey::open_brand_failed_prefix, state.services.open_url(url));
}

// The guide ships with the program. The running service serves it on
// 127.0.0.1; a stopped one cannot, so the same page is opened from a file.
void open_lan_guide(AppState& state, const Json&) {
  const auto language = effective_language(state);
  if (state.service.service_running) {
    open_address(state, lan_guide_url(state.settings().port, language));
    return;
  }
  // Without this service the command does nothing and logs nothing.
  if (!state.services.open_local_page) return;
  log_failure(state, MessageKey::open_brand_failed_prefix,
              state.services.open_local_page(kLanGuideFileName, build_lan_guide_page(language)));
}

// An entry's index is its command's value, so the entries must keep the order of
// QUILLBOX_PAGE_COMMANDS: OpenColorPicker has the value 5 and stands sixth. A new command needs
// its entry at the same place in both lists. The sender mask decides which windows' pages may use
// the command.
constexpr std::array<CommandRoute, kPageCommandCount> kRoutes{{
    {PageCommand::Ready, senders_of({WindowKind::Main}), pages_ready},
    {PageCommand::SettingsReady, senders_of({WindowKind::Settings}),
     [](AppState& state, const Json&) { state.slot(WindowKind::Settings).last_state.clear(); }},
    {PageCommand::PickerReady, kAnyWindow, [](AppState& state, const Json&) { picker_ready(state); }},
    {PageCommand::ToggleService, kAnyWindow, toggle_service},
    {PageCommand::OpenSettings, kAnyWindow, [](AppState& state, const Json&) { open_settings(state); }},
    {PageCommand::OpenColorPicker, senders_of({WindowKind::Settings}), open_color_picker},
    {PageCommand::SaveSettings, kAnyWindow, save_settings},
    {PageCommand::CancelSettings, kAnyWindow, [](AppState& state, const Json&) { cancel_settings(state); }},
    {PageCommand::BrowseBackground, kAnyWindow, [](AppState& state, const Json&) { browse_background(state); }},
    // Older pages still send it; it changes nothing.
    {PageCommand::RestoreDefaultColors, kAnyWindow, nullptr},
    {PageCommand::SaveCustomColors, kAnyWindow, save_custom_colors_command},
    {PageCommand::PickerDrag, senders_of({WindowKind::ColorPicker}),
     [](AppState& state, const Json&) { picker_drag(state); }},
    {PageCommand::PickerOk, senders_of({WindowKind::ColorPicker}), picker_ok},
    {PageCommand::PickerCancel, senders_of({WindowKind::ColorPicker}),
     [](AppState& state, const Json&) { close_color_picker(state); }},
    {PageCommand::PickerAddCustom, senders_of({WindowKind::ColorPicker}), picker_add_custom},
    {PageCommand::PreviewRulesUpdate, kAnyWindow, preview_rules_update},
    {PageCommand::OpenUpdater, kAnyWindow, open_updater},
    {PageCommand::UpdaterReady, senders_of({WindowKind::Updater}),
     [](AppState& state, const Json&) { updater_ready(state); }},
    {PageCommand::CloseUpdater, senders_of({WindowKind::Updater}),
     [](AppState& state, const Json&) { hide_updater_window(state); }},
    {PageCommand::StartUpdateDownload, senders_of({WindowKind::Updater}),
     [](AppState& state, const Json&) { start_update_download(state); }},
    {PageCommand::SuppressUpdate, senders_of({WindowKind::Updater}), suppress_update},
    {PageCommand::ClearLog, kAnyWindow,
     [](AppState& state, const Json&) { state.log.replace(log_cleared_text(effective_language(state))); }},
    {PageCommand::SetLanguage, kAnyWindow, set_language},
    {PageCommand::Exit, kAnyWindow, [](AppState& state, const Json&) { request_exit(state); }},
    {PageCommand::OpenBrandUrl, kAnyWindow,
     [](AppState& state, const Json&) { open_address(state, state.site_base_url); }},
    {PageCommand::OpenFixLanGuide, kAnyWindow, open_lan_guide},
    {PageCommand::CopyFailed, kAnyWindow,
     [](AppState& state, const Json&) { log_message(state, MessageKey::copy_failed); }},
    {PageCommand::NewAccessKey, senders_of({WindowKind::Settings}),
     [](AppState& state, const Json&) { new_access_key(state); }},
}};

// Checked at compile time. It also catches a missing last entry: the array fills the gap with
// command value 0, which is Ready and does not match that index.
constexpr bool routes_follow_commands() {
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    if (static_cast<std::size_t>(kRoutes[i].command) != i) return false;
  }
  return true;
}
static_assert(routes_follow_commands(), "one route per page command, in the order of PageCommand");

void route(AppState& state, WindowKind from, const IpcEnvelope& envelope) {
  // An unknown name is logged along with its text; a known one always gives an index within
  // kRoutes, since both tables have kPageCommandCount entries.
  const auto command = page_command_from_name(envelope.cmd);
  if (!command) {
    log_message(state, MessageKey::unknown_ipc_prefix, envelope.cmd);
    return;
  }
  const auto& entry = kRoutes[static_cast<std::size_t>(*command)];
  // A command from a window outside its mask is dropped without a log line, for example
  // "picker_ok" sent by the main window.
  if (!(entry.senders & (1u << static_cast<unsigned>(from)))) return;
  if (entry.handle) entry.handle(state, envelope.payload);
}

}  // namespace

void handle_desktop_command(AppState& state, WindowKind from, std::string_view text) {
  const auto parsed = parse_ipc_envelope(text);
  // log_failure() returns false for a failed result, so text that does not parse is logged and
  // ends here, with neither routing nor a push.
  if (!log_failure(state, MessageKey::ipc_parse_failed_prefix, parsed)) return;
  route(state, from, parsed.value());
  // Runs after route() whatever it did, so an unknown or refused command is followed by a push as
  // well.
  push_ui_state(state);
}

}  // namespace quillbox
