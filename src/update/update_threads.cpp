/*
 * Runs each update operation on its own detached thread. The four public functions differ just in
 * thread name and operation; all go through start_named, which turns a failed start into an error.
 * Settings and the event sender are moved into the closure, so the thread owns what it uses after
 * the caller has returned.
 */
#include "update/update_threads.hpp"

#include <system_error>
#include <thread>

#include "platform/thread_name.hpp"
#include "update/checks.hpp"
#include "update/download.hpp"

namespace quillbox {
namespace {

template <class Body>
Result<void> start_named(std::string_view name, Body body) {
  try {
    // The name is held as a view, so its text must outlive the thread; the callers here pass
    // string literals.
    std::thread([name, body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    }).detach();
  } catch (const std::system_error& error) {
    // Covers starting the thread only: an exception leaving the body on the new thread would end
    // the program.
    return Error(error.what());
  }
  return success();
}

}  // namespace

Result<void> start_startup_check(UpdateSettings settings, EventSender events) {
  return start_named("quillbox-update-check", [settings = std::move(settings), events = std::move(events)] {
    run_startup_check(settings, events);
  });
}

Result<void> start_manual_check(UpdateSettings settings, EventSender events, UiLanguage language) {
  return start_named("quillbox-manual-update-check", [settings = std::move(settings), events = std::move(events),
                                                      language] { run_manual_check(settings, events, language); });
}

Result<void> start_install(UpdateSettings settings, EventSender events) {
  return start_named("quillbox-update-install",
                     [settings = std::move(settings), events = std::move(events)] { run_install(settings, events); });
}

Result<void> start_reminder(UpdateSettings settings, EventSender events, ReminderRequest request) {
  return start_named("quillbox-update-suppress",
                     [settings = std::move(settings), events = std::move(events), request = std::move(request)] {
                       run_reminder(settings, events, request);
                     });
}

}  // namespace quillbox
