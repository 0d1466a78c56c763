#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "update/update_settings.hpp"

namespace quillbox {

// The switch that runs the executable as the replacement helper, followed
// by the target and the source path.
inline constexpr std::string_view kApplyUpdateSwitch = "--quillbox-apply-update";

// Tries to replace the target while the old program may still hold it.
inline constexpr int kReplaceTries = 80;
inline constexpr std::chrono::milliseconds kReplaceRetryWait{500};

enum class PendingUpdateStart { started, not_started };

// Hands a verified, newer pending executable to the replacement helper;
// otherwise removes what is stale. `started` means this process must end.
Result<PendingUpdateStart> start_pending_update(const UpdateSettings& settings);

// The helper: copies the running pending executable (`source`) over the
// installed one (`target`), deletes the update state and starts the
// updated program.
Result<void> run_replacement(const std::string& target, const std::string& source, const UpdateSettings& settings);

}  // namespace quillbox
