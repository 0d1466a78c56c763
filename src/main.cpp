// Quillbox: lets a phone type into this PC.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/startup.hpp"
#include "config/config_file.hpp"
#include "core/paths.hpp"
#include "desktop/app_loop.hpp"
#include "desktop/log_mirror.hpp"
#include "desktop/service_control.hpp"
#include "desktop/windows.hpp"
#include "i18n/text_tables.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/foreground.hpp"
#include "platform/linux/gtk_windows.hpp"
#include "platform/linux/logind_power.hpp"
#include "platform/linux/shell.hpp"
#include "platform/linux/single_instance.hpp"
#include "platform/linux/tray.hpp"
#include "platform/linux/x11_keyboard.hpp"
#include "platform/thread_name.hpp"
#include "update/version.hpp"
#include "web/access_key.hpp"
#include "web/lan_address.hpp"

namespace quillbox {
namespace {

// Runs the loop's work one event at a time: an event that arrives while
// another is handled (a window event during a modal dialog, say) waits for
// it to finish, so no handler ever runs inside another.
class DesktopLoop final : public WindowEventSink {
 public:
  explicit DesktopLoop(GMainLoop* loop) : loop_(loop) {}

  // Until this is called, post discards events: the window factory receives the loop before the
  // state exists.
  void attach(AppState& state) { state_ = &state; }

  void on_page_message(WindowKind kind, std::string text) override { post(Page{kind, std::move(text)}); }
  void on_window_event(WindowKind kind, WindowEventKind event) override { post(Window{kind, event}); }
  void tick() { post(Tick{}); }
  void start() { post(Start{}); }
  void show_main() { post(Show{}); }
  bool ended() const { return ended_; }

 private:
  struct Page {
    WindowKind kind;
    std::string text;
  };
  struct Window {
    WindowKind kind;
    WindowEventKind event;
  };
  struct Tick {};
  struct Start {};
  struct Show {};
  using Event = std::variant<Page, Window, Tick, Start, Show>;

  // Only the outermost call drains the queue. If a Page handler opens a modal dialog and a Tick
  // arrives meanwhile, the nested call queues it and returns, and the outer loop runs it
  // afterwards. The queue has no lock, so calls must not come from several threads at once;
  // TickThread goes through the main context for that reason.
  void post(Event event) {
    if (ended_ || !state_) return;
    pending_.push_back(std::move(event));
    if (busy_) return;
    busy_ = true;
    while (!pending_.empty() && !ended_) {
      // Moved out and popped before handling, because the handler can add to pending_ through a
      // nested post, and end clears it.
      Event next = std::move(pending_.front());
      pending_.pop_front();
      handle(next);
    }
    busy_ = false;
  }

  void handle(Event& event) {
    AppState& state = *state_;
    if (auto* page = std::get_if<Page>(&event)) {
      handle_desktop_command(state, page->kind, page->text);
    } else if (auto* window = std::get_if<Window>(&event)) {
      handle_window_event(state, window->kind, window->event);
    } else if (std::holds_alternative<Tick>(event)) {
      run_tick(state);
    } else if (std::holds_alternative<Show>(event)) {
      show_main_window(state);
    } else {
      // Start is the one alternative left here.
      push_ui_state(state);
    }
    // Handlers ask for the exit through this flag, so the shutdown begins only after the handler
    // has returned.
    if (state.exit_requested) end();
  }

  // ended_ is set first, so that events raised while the web service stops are dropped; it also
  // ends the draining loop in post.
  void end() {
    ended_ = true;
    pending_.clear();
    stop_web_service(*state_);
    g_main_loop_quit(loop_);
  }

  GMainLoop* loop_;
  AppState* state_ = nullptr;
  std::deque<Event> pending_;
  bool busy_ = false;
  bool ended_ = false;
};

// Posts a tick into the main loop every 200 ms until told to stop.
class TickThread {
 public:
  // The thread and each queued callback share ownership of Shared, since a callback may still wait
  // in the main context after the TickThread is gone. It then finds `stop` set and does not touch
  // the loop pointer.
  explicit TickThread(DesktopLoop& loop) : shared_(std::make_shared<Shared>()) {
    shared_->loop = &loop;
    auto shared = shared_;
    thread_ = std::thread([shared] {
      set_current_thread_name("quillbox-ui-tick");
      while (!shared->stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (shared->stop.load()) break;
        // The callback takes a single raw pointer, so the shared_ptr is boxed on the heap. The
        // destroy function passed below frees the box, even if the callback is discarded without
        // running.
        auto* hold = new std::shared_ptr<Shared>(shared);
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              auto& held = *static_cast<std::shared_ptr<Shared>*>(data);
              if (!held->stop.load()) held->loop->tick();
              // Makes the callback run once; the next tick queues its own.
              return G_SOURCE_REMOVE;
            },
            hold, [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
      }
    });
  }
  // The join can take up to one 200 ms pause. In run_desktop the ticks are declared after the loop
  // and the state, so this runs before either is destroyed.
  ~TickThread() {
    shared_->stop = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    DesktopLoop* loop = nullptr;
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The dialog shows only the error's message and is skipped when GTK cannot start; stderr gets the
// full text in both cases. std::exit does not run the destructors of the callers' local objects.
[[noreturn]] void fail_startup(const Error& error) {
  const auto language = detect_system_language();
  if (init_gtk_for_dialog()) {
    show_error_dialog(startup_failure_title(language), startup_failure_body(language, error.message()));
  }
  std::cerr << "Error: " << error.full_text() << std::endl;
  std::exit(1);
}

// Replacing the executable comes with self-update; until then the helper
// mode checks its arguments and reports that it cannot replace anything.
Result<void> run_replacement(const std::string& /*target*/, const std::string& /*source*/) {
  return Error("replacing the executable is not supported by this build");
}

int run_update_helper(const std::vector<std::string>& arguments) {
  auto parsed = parse_update_helper_arguments(arguments);
  if (!parsed) fail_startup(parsed.error());
  if (auto replaced = run_replacement(parsed.value().target, parsed.value().source); !replaced) {
    fail_startup(replaced.error());
  }
  return 0;
}

WebServiceOptions service_options(AppState& state) {
  WebServiceOptions options;
  auto key = load_or_create_access_key(local_data_dir());
  if (key)
    options.access_key = key.value();
  else
    log_message(state, MessageKey::error_prefix, key.error().message());
  options.page_override_dir = executable_dir();
  // A missing keyboard is logged and is not fatal: the engine then ignores input and pad frames,
  // while log and reset frames still work.
  if (auto keyboard = create_x11_keyboard(); keyboard) {
    options.input.keyboard = std::shared_ptr<Keyboard>(std::move(keyboard).value());
  } else {
    log_message(state, MessageKey::error_prefix, keyboard.error().message());
  }
  options.input.power = std::make_shared<LogindPower>();
  return options;
}

// The order of steps matters. The instance check precedes the settings, so a second start leaves
// the settings file alone, and the state is filled before the loop is attached to it. Failures up
// to the main window end the program; later ones are logged.
int run_desktop(int argc, char** argv) {
  // Single instance: a second start hands over to the first and leaves.
  auto guard = acquire_single_instance(kInstanceSocketName);
  if (!guard) fail_startup(guard.error());
  if (std::holds_alternative<AlreadyRunning>(guard.value())) {
    (void)ask_running_instance_to_show(kInstanceSocketName, std::chrono::seconds(3));
    // The result of the request is ignored, so a second start exits with 0 even if the first one
    // did not answer within 3 seconds.
    return 0;
  }
  auto& instance = std::get<SingleInstanceGuard>(guard.value());

  // A pending downloaded update is handed over here once self-update exists.

  if (!gtk_init_check(&argc, &argv)) {
    fail_startup(Error("failed to create the event loop", Error("cannot open display")));
  }
  GMainLoop* main_loop = g_main_loop_new(nullptr, FALSE);

  const auto settings_path = default_config_path();
  std::error_code exists_error;
  // Noted before loading, as it decides below whether a first settings file is written.
  const bool existed = std::filesystem::exists(settings_path, exists_error);
  AppConfig settings = load_config(settings_path);
  // An update offer saved by an earlier run is dropped once the running version has caught up with
  // it, so that it is not offered again.
  if (settings.available_update && !is_newer_than_current(settings.available_update->version)) {
    settings.available_update.reset();
    (void)save_config(settings_path, settings);
  }
  if (!existed) (void)save_config(settings_path, settings);

  const auto language = resolve_language(settings.language);

  const auto data_dir = local_data_dir() / "WebKitGTK";
  std::error_code dir_error;
  std::filesystem::create_directories(data_dir, dir_error);
  // A directory that already exists is not an error for create_directories.
  if (dir_error) {
    fail_startup(Error("failed to create WebKitGTK data directory " + data_dir.string(), Error(dir_error.message())));
  }

  DesktopLoop loop(main_loop);
  GtkWindowFactory factory(loop, data_dir);
  const auto main_params = main_window_params(settings, factory.monitors());
  auto main_window = factory.create(main_params);
  if (!main_window) fail_startup(main_window.error());

  // The receiving ends move into the state; the senders go to the web service and the tray.
  auto [event_sender, event_receiver] = AppEventChannel::create();
  auto [tray_sender, tray_receiver] = TrayCommandChannel::create();

  auto tray =
      start_tray(tray_sender, main_window_title(language), settings.language, std::string(language_code(language)));

  AppState state;
  state.settings_path = settings_path;
  state.config = settings;
  state.log_text = std::string(log_initial_text(language));
  state.foreground_line = std::string(foreground_detecting_text(language));
  state.offer = settings.available_update;
  state.events = std::move(event_receiver);
  state.tray_commands = std::move(tray_receiver);
  if (tray) state.tray = std::move(tray.value());
  state.factory = &factory;
  adopt_window(state, main_params, std::move(main_window.value()));
  // The describe_foreground closure shares ownership, so the probe lives as long as the services
  // that call it.
  auto foreground = std::make_shared<ForegroundProbe>();
  state.services.open_url = [](std::string_view url) { return open_url(url); };
  state.services.open_program_directory = [] { return open_program_directory(); };
  state.services.is_auto_start_enabled = [] { return is_auto_start_enabled(); };
  state.services.set_auto_start = [](bool enabled) { return set_auto_start(enabled); };
  state.services.pick_file = [](const std::string& filter, const std::vector<std::string>& extensions) {
    return pick_file_native(filter, extensions);
  };
  state.services.describe_foreground = [foreground] { return foreground->describe(); };
  state.last_foreground_scan = state.now();
  state.service.options = service_options(state);
  // Must follow the line above, which replaces the options as a whole.
  state.service.options.events = event_sender;
  loop.attach(state);

  // Reported only now, because log_message needs the state, which did not exist when start_tray
  // returned.
  if (!state.tray) log_message(state, MessageKey::tray_start_failed);

  if (auto created = create_settings_window(state, false); !created) {
    log_message(state, MessageKey::open_settings_failed_prefix, created.error().message());
  }

  refresh_server_url(state);
  if (auto started = start_web_service(state); !started) {
    log_message(state, MessageKey::start_service_failed_prefix, started.error().message());
  }

  if (state.settings().auto_hide_on_start) hide_main_window(state);

  // A second start ends up here; the request is queued behind the event being handled, if there is
  // one.
  instance.watch([&loop] { loop.show_main(); });

  // The automatic update check starts here once self-update exists.

  TickThread ticks(loop);
  // Handled inside this call, since no other event is in progress, so the UI state is pushed
  // before the main loop runs.
  loop.start();
  g_main_loop_run(main_loop);

  if (state.tray) state.tray->remove();
  return 0;
}

}  // namespace
}  // namespace quillbox

int main(int argc, char** argv) {
  using namespace quillbox;
  // Skips the program name; with argc at 0 the range is empty instead of starting past its end.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Tested first, so helper mode neither takes the single-instance guard nor opens the main
  // window.
  if (is_update_helper_mode(arguments)) return run_update_helper(arguments);
  return run_desktop(argc, argv);
}
