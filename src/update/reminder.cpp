/*
 * Stores the user's answer to an update offer, either a snooze or a version to ignore, in the
 * update state file. run_reminder takes the update lock, lets remind read, change and write back
 * the state, and reports the outcome as an event.
 */
#include "update/reminder.hpp"

#include "update/update_lock.hpp"
#include "update/update_state.hpp"
#include "update/version.hpp"

namespace quillbox {
namespace {

constexpr std::uint64_t kSecondsPerDay = 86'400;

Result<void> remind(const UpdateSettings& settings, const ReminderRequest& request) {
  auto paths = update_paths(settings);
  if (!paths) return std::move(paths).take_error();
  UpdateState state = read_update_state_or_empty(paths->state_file);
  auto now = unix_seconds(settings.now());
  if (!now) return std::move(now).take_error();
  if (const auto* snooze = std::get_if<SnoozeDays>(&request)) {
    const auto n = snooze->days;
    if (n != 7 && n != 30 && n != 180) {
      return Error("unsupported update suppression duration: " + std::to_string(n) + " days");
    }
    // For 7 days the span is 604,800 seconds. The durations allowed above keep this product small,
    // so only the addition needs an overflow check.
    const auto span = n * kSecondsPerDay;
    if (now.value() > UINT64_MAX - span) return Error("update suppression timestamp overflowed");
    state.snooze_until_unix = now.value() + span;
  } else {
    const auto& version = std::get<IgnoreVersion>(request).version;
    if (!parse_version(version)) return Error("ignored update version is invalid");
    state.ignored_version = version;
    // Ignoring a version ends a running snooze, whereas a snooze keeps the ignored version.
    state.snooze_until_unix.reset();
  }
  return write_update_state(paths.value(), state);
}

}  // namespace

void run_reminder(const UpdateSettings& settings, const EventSender& events, const ReminderRequest& request) {
  // Covers the whole read, change and write, so another holder of the lock can't have its state
  // update overwritten.
  std::lock_guard lock(update_lock());
  auto result = remind(settings, request);
  events.send(app_event::UpdateSuppressionFinished{result ? std::nullopt
                                                          : std::optional<std::string>(result.error().full_text())});
}

}  // namespace quillbox
