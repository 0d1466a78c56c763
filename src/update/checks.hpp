#pragma once

#include <array>
#include <chrono>

#include "app/app_event.hpp"
#include "i18n/language.hpp"
#include "update/update_settings.hpp"

namespace quillbox {

// Pauses before the automatic check's first, second and third pass.
inline constexpr std::array<std::chrono::milliseconds, 3> kStartupPassWaits{
    std::chrono::milliseconds(0), std::chrono::milliseconds(60'000), std::chrono::milliseconds(300'000)};

// Both checks leave a package-managed program alone: the automatic one does
// nothing, the manual one answers "updates come from the package manager".
//
// The automatic check after startup: answers from the state file while the
// last check is recent or reminders are snoozed, else asks the endpoint.
// Posts `UpdateAvailable` or `NoUpdateAvailable`; failures stay silent.
void run_startup_check(const UpdateSettings& settings, const EventSender& events);

// The check the user asked for: always asks the endpoint (unless a verified
// download is waiting) and ends with `UpdateCheckFinished`, whose message
// is in `language`.
void run_manual_check(const UpdateSettings& settings, const EventSender& events, UiLanguage language);

}  // namespace quillbox
