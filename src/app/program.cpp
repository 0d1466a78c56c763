#include "app/program.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/startup.hpp"
#include "config/config_file.hpp"
#include "core/paths.hpp"
#include "desktop/app_log.hpp"
#include "desktop/app_loop.hpp"
#include "desktop/desktop_loop.hpp"
#include "desktop/main_window.hpp"
#include "desktop/service_control.hpp"
#include "desktop/window_geometry.hpp"
#include "desktop/windows.hpp"
#include "i18n/text_tables.hpp"
#include "platform/platform_texts.hpp"
#include "platform/thread_name.hpp"
#include "update/replacement.hpp"
#include "update/update_settings.hpp"
#include "update/update_threads.hpp"
#include "update/version.hpp"

namespace quillbox {
namespace {

constexpr std::chrono::milliseconds kTickInterval{200};

// Posts a tick into the event loop every 200 ms until it goes away.
class TickThread {
 public:
  // The stop flag is shared, not a plain member, because a posted tick may still be queued after
  // this object is gone and must be able to read it. The two loops are captured by reference and
  // have to outlive the thread.
  TickThread(EventLoop& loop, DesktopLoop& desktop) : stop_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::thread([&loop, &desktop, stop = stop_] {
      set_current_thread_name("quillbox-ui-tick");
      while (!stop->load()) {
        std::this_thread::sleep_for(kTickInterval);
        // The flag may have been set during the sleep; this second look keeps a late tick from
        // being posted.
        if (stop->load()) break;
        // A tick that is still queued when the thread stops does nothing.
        loop.post([&desktop, stop] {
          if (!stop->load()) desktop.tick();
        });
      }
    });
  }
  // The flag has to be set before the join, or the thread would never leave its loop. The join can
  // take up to about one tick interval, as the sleep is not interrupted.
  ~TickThread() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }
  TickThread(const TickThread&) = delete;
  TickThread& operator=(const TickThread&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Prints what was asked for on standard output. A write that fails (a
// full disk, a closed pipe) is an error, not a silent success.
int print_answer(const std::string& text) {
  std::cout << text << std::flush;
  if (std::cout) return 0;
  std::cerr << "Error: cannot write to standard output" << std::endl;
  return 1;
}

// Callers read a result's value right after this call without an else branch, so it must never
// return. std::exit does not destroy the callers' local objects. The message goes to standard
// error whether or not the platform has a dialog hook.
[[noreturn]] void fail_startup(PlatformHooks& hooks, const Error& error) {
  const auto language = detect_system_language();
  if (hooks.show_startup_failure) {
    hooks.show_startup_failure(startup_failure_title(language), startup_failure_body(language, error.full_text()));
  }
  std::cerr << "Error: " << error.full_text() << std::endl;
  std::exit(1);
}

int run_update_helper(const std::vector<std::string>& arguments, PlatformHooks& hooks) {
  auto parsed = parse_update_helper_arguments(arguments);
  // Refused before anything else, and on the terminal only: nothing but a
  // person (or a stale portable copy) starts the helper here, and no file
  // may be touched.
  const auto target = parsed ? program_form_of_file(parsed.value().target) : ProgramForm::portable;
  // Arguments that did not parse count as a portable target here, so a start that is not permitted
  // is refused before the parse error can reach the dialog hook below.
  if (auto permitted = update_helper_permitted(current_program_form(), target); !permitted) {
    std::cerr << "Error: " << permitted.error().full_text() << std::endl;
    return 1;
  }
  // Everything below reads parsed.value(), which this line guarantees is there.
  if (!parsed) fail_startup(hooks, parsed.error());
  // The program that started this helper may still be ending. The file can
  // be replaced under it, but the restarted program would find it still
  // holding the single instance, hand over to it and leave, so nothing
  // would run once it is gone. Its place is taken only to look and let go
  // at once.
  (void)wait_for_other_instance_to_end(
      [&hooks]() -> Result<bool> {
        auto acquired = hooks.acquire_single_instance();
        if (!acquired) return acquired.error();
        return std::holds_alternative<AlreadyRunning>(acquired.value());
      },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }, kReplaceTries, kReplaceRetryWait);
  // Tried whatever the wait above came to, since its result is dropped.
  if (auto replaced = run_replacement(parsed.value().target, parsed.value().source, default_update_settings());
      !replaced) {
    fail_startup(hooks, replaced.error());
  }
  return 0;
}

// The update engine's operations, each on a thread of its own reporting to
// the main thread through `events`.
UpdateActions update_actions(const EventSender& events) {
  // The lambdas that report hold their own copy of the sender, so they do not depend on the
  // caller's variable. Settings are fetched anew at each call.
  UpdateActions actions;
  actions.start_manual_check = [events](UiLanguage language) {
    return start_manual_check(default_update_settings(), events, language);
  };
  actions.start_install = [events] { return start_install(default_update_settings(), events); };
  actions.start_reminder = [events](const ReminderRequest& request) {
    return start_reminder(default_update_settings(), events, request);
  };
  actions.start_pending_update = [] { return start_pending_update(default_update_settings()); };
  return actions;
}

WebServiceOptions service_options(AppState& state, PlatformHooks& hooks) {
  WebServiceOptions options;
  // The override folder sits beside config.json.
  options.page_override_dir =
      current_program_form() == ProgramForm::installed ? std::optional(settings_dir()) : executable_dir();
  if (auto keyboard = hooks.create_keyboard(); keyboard) {
    options.input.keyboard = std::shared_ptr<Keyboard>(std::move(keyboard).value());
  } else {
    log_message(state, MessageKey::error_prefix, keyboard.error().full_text());
  }
  options.input.power = hooks.create_power();
  return options;
}

int run_desktop(PlatformHooks& hooks) {
  // Single instance: a second start hands over to the first and leaves.
  auto acquired = hooks.acquire_single_instance();
  if (!acquired) fail_startup(hooks, acquired.error());
  if (std::holds_alternative<AlreadyRunning>(acquired.value())) {
    (void)hooks.hand_over_to_running_instance();
    return 0;
  }
  auto instance = std::get<std::unique_ptr<SingleInstance>>(std::move(acquired).value());

  // The installed program is replaced by the package manager, never by itself.
  if (current_program_form() == ProgramForm::portable) {
    auto pending = start_pending_update(default_update_settings());
    if (!pending) fail_startup(hooks, pending.error());
    if (pending.value() == PendingUpdateStart::started) return 0;
  }

  auto event_loop = hooks.create_event_loop();
  if (!event_loop) fail_startup(hooks, Error("failed to create the event loop", event_loop.error()));
  EventLoop& main_loop = *event_loop.value();

  const auto settings_path = default_config_path();
  std::error_code exists_error;
  const bool existed = std::filesystem::exists(settings_path, exists_error);
  std::optional<Error> settings_unread;
  AppConfig settings = load_config(settings_path, settings_unread);
  std::vector<Error> save_errors;
  if (settings.available_update && !is_newer_than_current(settings.available_update->version)) {
    settings.available_update.reset();
    if (auto saved = save_config(settings_path, settings); !saved) save_errors.push_back(saved.error());
  }
  if (!existed) {
    if (auto saved = save_config(settings_path, settings); !saved) save_errors.push_back(saved.error());
  }

  const auto language = resolve_language(settings.language);

  const std::string web_runtime(platform_texts().web_runtime);
  const auto data_dir = local_data_dir() / web_runtime;
  std::error_code dir_error;
  std::filesystem::create_directories(data_dir, dir_error);
  if (dir_error) {
    fail_startup(hooks, Error("failed to create " + web_runtime + " data directory " + data_dir.string(),
                              Error(dir_error.message())));
  }
  // Earlier versions kept the cache among the data; it is rebuilt in the
  // cache folder, where a cleaner may remove it.
  std::filesystem::remove_all(data_dir / "cache", dir_error);

  DesktopLoop loop([&main_loop] { main_loop.quit(); });
  auto factory = hooks.create_window_factory(loop, data_dir, local_cache_dir() / web_runtime);
  const auto main_params = main_window_params(settings, factory->monitors());
  auto main_window = factory->create(main_params);
  if (!main_window) fail_startup(hooks, main_window.error());

  auto [event_sender, event_receiver] = AppEventChannel::create();
  auto [tray_sender, tray_receiver] = TrayCommandChannel::create();

  auto tray = hooks.start_tray(tray_sender, main_window_title(language), settings.language,
                               std::string(language_code(language)));

  AppState state;
  state.settings_path = settings_path;
  state.config = settings;
  state.log.replace(log_initial_text(language));
  state.foreground_line = std::string(foreground_detecting_text(language));
  state.offer = settings.available_update;
  state.package_managed = current_program_form() == ProgramForm::installed;
  state.events = std::move(event_receiver);
  state.tray_commands = std::move(tray_receiver);
  if (tray) state.tray = std::move(tray.value());
  state.factory = factory.get();
  adopt_window(state, main_params, std::move(main_window.value()));
  state.services = hooks.desktop_services();
  state.last_foreground_scan = state.now();
  if (settings_unread) log_message(state, MessageKey::config_unreadable_prefix, settings_unread->full_text());
  for (const auto& error : save_errors) log_message(state, MessageKey::config_save_failed_prefix, error.full_text());
  if (auto failure = factory->sandbox_failure())
    log_message(state, MessageKey::web_sandbox_unavailable_prefix, *failure);
  state.service.options = service_options(state, hooks);
  state.service.options.events = event_sender;
  load_access_key(state);
  loop.attach(state);

  if (!state.tray) log_message(state, MessageKey::tray_start_failed);

  if (auto created = create_settings_window(state, false); !created) {
    log_message(state, MessageKey::open_settings_failed_prefix, created.error().full_text());
  }

  refresh_server_url(state);
  if (auto started = start_web_service(state); !started) {
    log_message(state, MessageKey::start_service_failed_prefix, started.error().full_text());
  }

  if (state.settings().auto_hide_on_start) hide_main_window(state);

  instance->watch([&loop] { loop.show_main(); });

  state.update = update_actions(event_sender);
  state.update_info_url = default_update_settings().manifest_url;
  // Once the main window exists; a check that cannot start reports nothing.
  (void)start_startup_check(default_update_settings(), event_sender);

  {
    TickThread ticks(main_loop, loop);
    loop.start();
    main_loop.run();
  }

  if (state.tray) state.tray->remove();
  return 0;
}

}  // namespace

int run_program(const std::vector<std::string>& arguments, PlatformHooks& hooks) {
  // Help and the version are answered before any hook runs: no display,
  // no single instance, no file, no server.
  const auto command = parse_command_line(arguments);
  if (!command.note.empty()) std::cerr << "quillbox: " << command.note << '\n' << std::flush;
  switch (command.mode) {
    case ProgramMode::help: return print_answer(usage_text());
    case ProgramMode::version: return print_answer(version_text());
    case ProgramMode::update_helper: return run_update_helper(arguments, hooks);
    case ProgramMode::desktop: break;
  }
  return run_desktop(hooks);
}

}  // namespace quillbox
