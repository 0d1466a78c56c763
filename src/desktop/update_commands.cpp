/*
 * Runs the updater window and the update actions behind it: checking, downloading, postponing and
 * the final handover. The starting commands set their flags in AppState, then call a hook from
 * state.update; when the start fails, the failure goes through handle_app_event as an event.
 * update_action_pending keeps a download and a postponement from being started together. The
 * current offer lives in state.offer, and store_offer mirrors it to the settings file.
 * push_updater_state sends the page a document only when its text differs from the last one sent.
 */
#include "desktop/update_commands.hpp"

#include <cstdint>
#include <utility>

#include "build_info/program_version.hpp"
#include "config/config_file.hpp"
#include "desktop/app_events.hpp"
#include "desktop/app_log.hpp"
#include "desktop/main_window.hpp"
#include "desktop/ui_state.hpp"
#include "desktop/windows.hpp"
#include "i18n/text_tables.hpp"

namespace quillbox {

namespace {

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::string host_text(const AppState& state, std::string_view key) {
  return std::string(lookup_text(effective_language(state), key));
}

void save_offer(AppState& state) {
  auto saved = change_config(
      state.settings_path, state.settings(), [&](AppConfig& fresh) { fresh.available_update = state.offer; },
      &AppConfig::available_update);
  log_failure(state, MessageKey::config_save_failed_prefix, saved);
}

// Clears the offer in memory, then reads the file again so that its other settings are written
// back as they stand there. The file is left alone when it holds no offer.
void withdraw_saved_offer(AppState& state) {
  state.settings().available_update.reset();
  AppConfig fresh = load_config(state.settings_path);
  if (!fresh.available_update) return;
  fresh.available_update.reset();
  log_failure(state, MessageKey::config_save_failed_prefix, save_config(state.settings_path, fresh));
}

void start_manual_check(AppState& state) {
  // The flags are set before the start, so a failure handled at once finds the check marked as
  // running. An unset hook counts as a successful start.
  state.manual_update_checking = true;
  state.latest_confirmed = false;
  const auto language = effective_language(state);
  Result<void> started = state.update.start_manual_check ? state.update.start_manual_check(language) : success();
  if (!started) {
    handle_app_event(
        state, app_event::UpdateCheckFinished{std::string(lookup_text(language, "updateFailedPrefix")) +
                                                  "failed to start update check thread: " + started.error().message(),
                                              true, false});
  }
}

}  // namespace

void open_updater(AppState& state, const Json& payload) {
  if (auto* window = state.window(WindowKind::Updater)) {
    window->show();
    window->present();
  } else {
    // Done before the window is created: the new page has not reported ready, and a result kept
    // for an earlier window must not reach it.
    state.updater_page_ready = false;
    state.updater_result_before_ready.reset();
    if (auto created = create_updater_window(state); !created) {
      log_message(state, MessageKey::error_prefix, created.error().message());
    }
  }
  push_updater_state(state);

  const auto auto_check = payload.is_object() ? payload.find("autoCheck") : payload.end();
  // Only a JSON true starts a check; the string "true" or the number 1 does not.
  if (!payload.is_object() || auto_check == payload.end() || !auto_check->is_boolean() || !auto_check->get<bool>())
    return;
  if (state.manual_update_checking || state.update_installing) return;
  start_manual_check(state);
}

void updater_ready(AppState& state) {
  // Ready is set before the early result is replayed, as push_updater_result would otherwise store
  // it again. Clearing last_state makes the push send the document even if its text is unchanged.
  state.updater_page_ready = true;
  state.slot(WindowKind::Updater).last_state.clear();
  push_updater_state(state);
  if (auto early = std::exchange(state.updater_result_before_ready, std::nullopt)) push_updater_result(state, *early);
}

void start_update_download(AppState& state) {
  if (!state.offer || state.update_action_pending) return;
  state.update_action_pending = true;
  state.update_installing = true;
  state.download_progress.reset();
  Result<void> started = state.update.start_install ? state.update.start_install() : success();
  if (!started) {
    handle_app_event(
        state, app_event::UpdateInstallFailed{"failed to start update install thread: " + started.error().message()});
  }
}

// Checks the whole payload before raising the pending flag, since a malformed request returns
// without an event that could clear it.
void suppress_update(AppState& state, const Json& payload) {
  if (state.update_action_pending || !state.offer || !payload.is_object()) return;
  const auto kind = payload.find("kind");
  if (kind == payload.end() || !kind->is_string()) return;
  ReminderRequest request;
  if (kind->get<std::string>() == "version") {
    request = IgnoreVersion{state.offer->version};
  } else if (kind->get<std::string>() == "days") {
    const auto days = payload.find("days");
    // A negative or fractional number such as -3 or 1.5 is ignored; 0 passes this test.
    if (days == payload.end() || !days->is_number_unsigned()) return;
    request = SnoozeDays{days->get<std::uint64_t>()};
  } else {
    return;
  }
  state.update_action_pending = true;
  state.update_installing = false;
  Result<void> started = state.update.start_reminder ? state.update.start_reminder(request) : success();
  if (!started) {
    handle_app_event(state, app_event::UpdateSuppressionFinished{"failed to start update suppression thread: " +
                                                                 started.error().message()});
  }
}

void store_offer(AppState& state, std::optional<AvailableUpdateInfo> offer) {
  if (!offer) {
    state.offer.reset();
    withdraw_saved_offer(state);
    return;
  }
  if (state.offer && state.offer->version == offer->version) {
    // Merges field by field: a repeat that carries only download_url replaces the address and
    // keeps the known notes, hash and size. Another version replaces the whole offer, so an old
    // hash is not paired with a new download.
    auto& known = *state.offer;
    if (offer->changes) known.changes = std::move(offer->changes);
    if (offer->download_url) known.download_url = std::move(offer->download_url);
    if (offer->sha256) known.sha256 = std::move(offer->sha256);
    if (offer->size_bytes) known.size_bytes = offer->size_bytes;
  } else {
    state.offer = std::move(offer);
  }
  save_offer(state);
}

void finish_update_download(AppState& state, const std::string& version) {
  state.update_action_pending = false;
  state.update_installing = false;
  // The offer may have been withdrawn during the download; one with the version alone is made
  // then.
  if (state.offer)
    state.offer->version = version;
  else
    state.offer = AvailableUpdateInfo{version, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Three outcomes: an error is shown with its message, a started replacement ends the program,
  // and not_started, which an unset hook also gives, shows the restart failure text.
  const Result<PendingUpdateStart> started =
      state.update.start_pending_update ? state.update.start_pending_update() : PendingUpdateStart::not_started;
  if (!started) {
    show_update_result(state, host_text(state, "mainUpdateFailedPrefix") + started.error().message());
  } else if (started.value() == PendingUpdateStart::started) {
    request_exit(state);
  } else {
    show_update_result(state, host_text(state, "mainUpdateRestartFailed"));
  }
}

std::optional<std::string> offer_notes(const AvailableUpdateInfo& offer, std::string_view language_code) {
  if (!offer.changes) return std::nullopt;
  // For "de-DE" with a note of spaces only and an "en-US" note "Fixes", the result is "Fixes".
  for (std::string_view code : {language_code, std::string_view("en-US"), std::string_view("zh-CN")}) {
    const auto found = offer.changes->find(std::string(code));
    if (found != offer.changes->end() && !is_blank(found->second)) return found->second;
  }
  return std::nullopt;
}

std::string build_updater_state(AppState& state) {
  const auto language = effective_language(state);
  Json out = Json::object();
  out["hasUpdate"] = state.offer.has_value();
  out["availableVersion"] = state.offer ? Json(state.offer->version) : Json(nullptr);
  out["currentVersion"] = std::string(build_info::program_version());
  const auto notes = state.offer ? offer_notes(*state.offer, language_code(language)) : std::nullopt;
  out["changesText"] = notes ? Json(*notes) : Json(nullptr);
  if (state.download_progress) {
    Json progress = Json::object();
    progress["downloaded"] = state.download_progress->first;
    progress["total"] = state.download_progress->second;
    out["downloadProgress"] = std::move(progress);
  } else {
    out["downloadProgress"] = nullptr;
  }
  out["updateActionPending"] = state.update_action_pending;
  out["updateInstalling"] = state.update_installing;
  out["manualUpdateChecking"] = state.manual_update_checking;
  out["latestConfirmed"] = state.latest_confirmed;
  out["language"] = std::string(language_code(language));
  out["htmlLang"] = std::string(language_attributes(language).html_lang);
  // The text table is large and already rendered for the other pages.
  std::string text = to_compact_json(out);
  // Cuts the closing brace to append the ready table as the last member. The object already has
  // members, so the leading comma is valid.
  text.pop_back();
  text += ",\"uiText\":";
  text += ui_text_json(state);
  text += '}';
  return text;
}

void push_updater_state(AppState& state) {
  auto& slot = state.slot(WindowKind::Updater);
  if (!slot.window) return;
  auto text = build_updater_state(state);
  if (text == slot.last_state) return;
  call_page_function(state, WindowKind::Updater, "__QUILLBOX_SET_UPDATER_STATE__", text);
  slot.last_state = std::move(text);
}

void show_update_result(AppState& state, std::string_view message) {
  push_update_result(state, message);
  push_updater_result(state, message);
}

void push_updater_result(AppState& state, std::string_view message) {
  if (!state.window(WindowKind::Updater)) return;
  // Stored and also sent, as the call below may come before the page can receive it. A later
  // message replaces the stored one.
  if (!state.updater_page_ready) state.updater_result_before_ready = std::string(message);
  Json argument = Json::object();
  argument["message"] = std::string(message);
  call_page_function(state, WindowKind::Updater, "__QUILLBOX_UPDATER_RESULT__?.", to_compact_json(argument));
}

}  // namespace quillbox
