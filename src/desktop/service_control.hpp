#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "desktop/app_state.hpp"

namespace quillbox {

// Starts the web service with the settings in use unless a run exists;
// then shows it running and computes the server URL.
Result<void> start_web_service(AppState& state);

// Ends the run, if any, and shows the service stopped. Never fails.
void stop_web_service(AppState& state);

// A run's end notice: only the current run's notice shows the service
// stopped (a restart's new run may already be up when the old one's
// arrives).
void on_web_server_stopped(AppState& state, std::uint64_t run_id);

// Picks the address and stores "http://{address}:{port}/#k={key}"; stores
// nothing while there is no access key.
void refresh_server_url(AppState& state);

// The access key from the data folder, made when there is none yet. When
// none can be read or made, the log says why and so does the main window,
// in place of an address that would lead a phone nowhere.
void load_access_key(AppState& state);

// Replaces the access key with a new one and stores it; a running service
// starts again with it, which disconnects every phone, and the address and
// QR code show the new key. The old key stays when the new one cannot be
// stored. The page asks the user to confirm first.
void new_access_key(AppState& state);

}  // namespace quillbox
