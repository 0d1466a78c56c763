#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "app/app_event.hpp"
#include "update/update_settings.hpp"

namespace quillbox {

// Never offer this version again (until a different newer one appears).
struct IgnoreVersion {
  std::string version;
};
// No automatic reminder for this many days.
struct SnoozeDays {
  std::uint64_t days = 0;
};
using ReminderRequest = std::variant<IgnoreVersion, SnoozeDays>;

// Records the user's choice in the update state and posts
// `UpdateSuppressionFinished`. Holds the update lock.
void run_reminder(const UpdateSettings& settings, const EventSender& events, const ReminderRequest& request);

}  // namespace quillbox
