#pragma once

#include "app/app_event.hpp"
#include "core/error.hpp"
#include "i18n/language.hpp"
#include "update/reminder.hpp"
#include "update/update_settings.hpp"

namespace quillbox {

// Each starts its update operation on a named thread of its own that
// nobody waits for; the results arrive as events. An error means the
// thread could not be started.
Result<void> start_startup_check(UpdateSettings settings, EventSender events);
Result<void> start_manual_check(UpdateSettings settings, EventSender events, UiLanguage language);
Result<void> start_install(UpdateSettings settings, EventSender events);
Result<void> start_reminder(UpdateSettings settings, EventSender events, ReminderRequest request);

}  // namespace quillbox
