#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "core/json.hpp"
#include "desktop/app_state.hpp"

namespace quillbox {

// Shows the updater window, making it when needed, and pushes its state;
// `payload.autoCheck` true also starts a check the user asked for, unless
// one or a download already runs.
void open_updater(AppState& state, const Json& payload);

// The updater page has loaded: it gets its whole state again.
void updater_ready(AppState& state);

// Downloads and installs the offered update, unless an update action runs.
void start_update_download(AppState& state);

// Records ignore-version ({"kind":"version"}) or a snooze ({"kind":"days",
// "days":n}) for the offer; anything else is ignored.
void suppress_update(AppState& state, const Json& payload);

// Keeps `offer` as the known offer, in memory and in the settings file. An
// offer of the version already known keeps the details it lacks.
void store_offer(AppState& state, std::optional<AvailableUpdateInfo> offer);

// The download is verified and waits beside the program: hands it to the
// replacement helper and ends the program, or reports why it cannot.
void finish_update_download(AppState& state, const std::string& version);

// The release notes shown for `language_code`: its own entry, else
// "en-US", else "zh-CN", skipping blank ones; none when nothing qualifies.
std::optional<std::string> offer_notes(const AvailableUpdateInfo& offer, std::string_view language_code);

// The updater page's state as compact JSON text.
std::string build_updater_state(AppState& state);

// Sends the updater page its state when the window exists and the state
// differs from the one it last got.
void push_updater_state(AppState& state);

// Shows an update result as a toast in the updater page, when it exists.
// The last one sent before the page said it loaded is sent again then: a
// new window's page may not have been there to receive it.
void push_updater_result(AppState& state, std::string_view message);

// Shows an update result in the main page and the updater page.
void show_update_result(AppState& state, std::string_view message);

}  // namespace quillbox
