#pragma once

#include <filesystem>
#include <string_view>

#include "app/app_event.hpp"
#include "core/error.hpp"
#include "update/update_settings.hpp"
#include "update/update_state.hpp"

namespace quillbox {

inline constexpr std::size_t kDownloadChunk = 32'768;

// Whether the pending executable is still the verified download the state
// describes: same size and SHA-256 digest and, when a public key is given,
// a valid signature by it. `PendingVersion` is not looked at.
Result<bool> pending_update_ready(const std::filesystem::path& pending, const UpdateState& state,
                                  std::string_view public_key_pem);

// The download: fetches the manifest again, downloads the executable it
// names into a temporary file, verifies it and moves it to the pending
// path. Posts `DownloadProgress`, then `UpdateDownloaded`,
// `UpdateAlreadyLatest` or `UpdateInstallFailed`. Holds the update lock.
void run_install(const UpdateSettings& settings, const EventSender& events);

}  // namespace quillbox
