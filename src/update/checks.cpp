/*
 * Decides whether a newer program version should be offered, either quietly after startup or on
 * request, and reports the answer as events. Both paths load the stored update state, and fetch
 * and evaluate the manifest unless that state already gives the answer. After a successful fetch
 * the changed state is written before the verdict is posted, so a failed write ends the pass or
 * check without one. The work runs under the update lock, which the startup pass takes for itself
 * and the manual path takes in its public entry point.
 */
#include "update/checks.hpp"

#include "build_info/build_info.hpp"
#include "i18n/text_tables.hpp"
#include "update/download.hpp"
#include "update/manifest_fetch.hpp"
#include "update/update_lock.hpp"
#include "update/version.hpp"

namespace quillbox {
namespace {

constexpr std::uint64_t kSecondsPerDay = 86'400;

enum class PassEnd { finished, failed };

// `failed` asks the caller for another pass. A pass that could not fetch the manifest also returns
// it after posting a cached offer, so a single startup check can post that offer again.
PassEnd startup_pass(const UpdateSettings& settings, const EventSender& events) {
  std::lock_guard lock(update_lock());
  auto paths = update_paths(settings);
  if (!paths) return PassEnd::failed;
  UpdateState state = read_update_state_or_empty(paths->state_file);
  auto now = unix_seconds(settings.now());
  if (!now) return PassEnd::failed;

  if (state.snooze_until_unix && now.value() < *state.snooze_until_unix) {
    clean_up_update_files(paths.value());
    events.send(app_event::NoUpdateAvailable{});
    return PassEnd::finished;
  }
  // The snooze is over once `now` equals the stored second. The expired value is saved at once
  // because the recent-check branch below returns without writing the state.
  if (state.snooze_until_unix) {
    state.snooze_until_unix.reset();
    if (!write_update_state(paths.value(), state)) return PassEnd::failed;
  }

  std::optional<AvailableUpdateInfo> cached;
  if (state.available_version && is_newer_than_current(*state.available_version) &&
      state.available_version != state.ignored_version) {
    cached = AvailableUpdateInfo{*state.available_version, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  }
  const auto interval = static_cast<std::uint64_t>(build_info::kUpdateCheckIntervalDays) * kSecondsPerDay;
  // A last check that lies in the future, as after the clock was set back, does not count as
  // recent, and testing for it first keeps the unsigned subtraction from wrapping. With an
  // interval of 2 days, or 172,800 seconds, a check 172,799 seconds ago is still recent and one
  // 172,800 seconds ago is not.
  if (state.last_check_unix && *state.last_check_unix <= now.value() &&
      now.value() - *state.last_check_unix < interval) {
    clean_up_update_files(paths.value());
    if (cached) {
      events.send(app_event::UpdateAvailable{*cached});
    } else {
      events.send(app_event::NoUpdateAvailable{});
    }
    return PassEnd::finished;
  }

  auto manifest = fetch_and_evaluate(settings, state);
  if (!manifest) {
    if (cached) events.send(app_event::UpdateAvailable{*cached});
    return PassEnd::failed;
  }
  const auto& version = manifest->latest_version;
  if (is_newer_than_current(version)) {
    state.available_version = version;
    // Ignoring applies to one version only: with 1.4 ignored, a manifest naming 1.5 drops the mark
    // and is offered, while one naming 1.4 again is answered with `NoUpdateAvailable`.
    if (state.ignored_version != version) state.ignored_version.reset();
    if (!write_update_state(paths.value(), state)) return PassEnd::failed;
    clean_up_update_files(paths.value());
    if (state.ignored_version == version) {
      events.send(app_event::NoUpdateAvailable{});
    } else {
      events.send(app_event::UpdateAvailable{make_offer(manifest.value())});
    }
    return PassEnd::finished;
  }
  state.available_version.reset();
  state.ignored_version.reset();
  if (!write_update_state(paths.value(), state)) return PassEnd::failed;
  clean_up_update_files(paths.value());
  events.send(app_event::NoUpdateAvailable{});
  return PassEnd::finished;
}

Result<void> manual_check(const UpdateSettings& settings, const EventSender& events, UiLanguage language) {
  auto paths = update_paths(settings);
  if (!paths) return std::move(paths).take_error();
  UpdateState state = read_update_state_or_empty(paths->state_file);
  // An error from this test counts as not ready, so an unusable record leads to a fresh fetch
  // instead of ending the check.
  if (auto ready = pending_update_ready(paths->pending_executable, state, settings.public_key_pem);
      ready && ready.value()) {
    events.send(app_event::UpdateCheckFinished{std::string(lookup_text(language, "updatePending")), true, false});
    return success();
  }
  auto manifest = fetch_and_evaluate(settings, state);
  if (!manifest) return std::move(manifest).take_error();
  if (auto written = write_update_state(paths.value(), state); !written) return written;
  const auto& version = manifest->latest_version;
  if (is_newer_than_current(version)) {
    state.available_version = version;
    if (auto written = write_update_state(paths.value(), state); !written) return written;
    events.send(app_event::UpdateAvailable{make_offer(manifest.value())});
    events.send(app_event::UpdateCheckFinished{"", true, false});
    return success();
  }
  state.available_version.reset();
  state.pending_version.reset();
  state.pending_sha256.reset();
  state.pending_size_bytes.reset();
  state.pending_signature.reset();
  state.ignored_version.reset();
  // The state stops describing a pending download before the files are cleaned up; if the write
  // fails, the files are left alone.
  if (auto written = write_update_state(paths.value(), state); !written) return written;
  clean_up_update_files(paths.value());
  events.send(app_event::NoUpdateAvailable{});
  events.send(app_event::UpdateCheckFinished{std::string(lookup_text(language, "updateLatest")), true, true});
  return success();
}

}  // namespace

void run_startup_check(const UpdateSettings& settings, const EventSender& events) {
  if (settings.package_managed) return;
  for (const auto wait : kStartupPassWaits) {
    // The pause comes before its pass and outside the update lock, so a manual check or an install
    // can run in between.
    if (wait.count() > 0) settings.wait(wait);
    if (startup_pass(settings, events) == PassEnd::finished) return;
  }
}

void run_manual_check(const UpdateSettings& settings, const EventSender& events, UiLanguage language) {
  if (settings.package_managed) {
    events.send(
        app_event::UpdateCheckFinished{std::string(lookup_text(language, "updateFromPackageManager")), true, false});
    return;
  }
  std::lock_guard lock(update_lock());
  if (auto checked = manual_check(settings, events, language); !checked) {
    events.send(app_event::UpdateCheckFinished{
        std::string(lookup_text(language, "updateFailedPrefix")) + checked.error().full_text(), true, false});
  }
}

}  // namespace quillbox
