#pragma once

#include <array>
#include <chrono>

#include "core/error.hpp"
#include "update/https_client.hpp"
#include "update/manifest.hpp"
#include "update/update_settings.hpp"
#include "update/update_state.hpp"

namespace quillbox {

// Pauses before the first, second and third attempt on one address.
inline constexpr std::array<std::chrono::milliseconds, 3> kAttemptWaits{
    std::chrono::milliseconds(0), std::chrono::milliseconds(1'000), std::chrono::milliseconds(3'000)};

inline constexpr std::size_t kMaxManifestBytes = 262'144;

// The HTTPS client of one update operation.
Result<HttpsClient> build_update_client(const UpdateSettings& settings, std::chrono::milliseconds total_timeout);

// The validated manifest from the primary base URL, else the fallback; up
// to three attempts on each.
Result<UpdateManifest> fetch_manifest(const UpdateSettings& settings);

// Fetches, validates again and, on success, records the time of the check
// in `state` (which the caller writes).
Result<UpdateManifest> fetch_and_evaluate(const UpdateSettings& settings, UpdateState& state);

}  // namespace quillbox
