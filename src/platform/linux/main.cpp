// Quillbox on Linux: GTK with WebKitGTK views, an AppIndicator tray, XTest
// keyboard input, logind power actions and an abstract-socket guard.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "linux/autostart.hpp"
#include "linux/foreground.hpp"
#include "linux/glib_event_loop.hpp"
#include "linux/gtk_windows.hpp"
#include "linux/logind_power.hpp"
#include "linux/shell.hpp"
#include "linux/single_instance.hpp"
#include "linux/tray.hpp"
#include "linux/x11_keyboard.hpp"

namespace quillbox {
namespace {

// Passed to ask_running_instance_to_show as the time allowed for the hand-over.
constexpr std::chrono::seconds kHandOverTimeout{3};

DesktopServices linux_desktop_services() {
  DesktopServices services;
  auto foreground = std::make_shared<ForegroundProbe>();
  services.open_url = [](std::string_view url) { return open_url(url, launch_default_for_uri); };
  // The installed program's folder is the package's: its user's files are
  // in the settings folder.
  services.open_program_directory = [] {
    if (current_program_form() == ProgramForm::installed) return open_folder(launch_default_for_uri, settings_dir());
    return open_program_directory();
  };
  services.open_local_page = [](std::string_view file_name, std::string_view html) {
    return open_local_page(file_name, html);
  };
  services.is_auto_start_enabled = [] { return is_auto_start_enabled(program_executable()); };
  services.set_auto_start = [](bool enabled) { return set_auto_start(enabled, program_executable()); };
  services.pick_file = [](const std::string& title, const std::string& filter,
                          const std::vector<std::string>& extensions) {
    return pick_file_native(title, filter, extensions);
  };
  services.describe_foreground = [foreground] { return foreground->describe(); };
  return services;
}

PlatformHooks linux_hooks(int& argc, char**& argv) {
  PlatformHooks hooks;
  hooks.acquire_single_instance = []() -> Result<std::variant<std::unique_ptr<SingleInstance>, AlreadyRunning>> {
    using Outcome = std::variant<std::unique_ptr<SingleInstance>, AlreadyRunning>;
    auto acquired = acquire_single_instance(kInstanceSocketName);
    if (!acquired) return acquired.error();
    if (std::holds_alternative<AlreadyRunning>(acquired.value())) return Outcome(AlreadyRunning{});
    return Outcome(std::make_unique<SingleInstanceGuard>(std::get<SingleInstanceGuard>(std::move(acquired).value())));
  };
  hooks.hand_over_to_running_instance = [] {
    return ask_running_instance_to_show(kInstanceSocketName, kHandOverTimeout);
  };
  hooks.create_event_loop = [&argc, &argv]() -> Result<std::unique_ptr<EventLoop>> {
    if (!gtk_init_check(&argc, &argv)) return Error("cannot open display");
    return std::unique_ptr<EventLoop>(std::make_unique<GlibEventLoop>());
  };
  hooks.create_window_factory = [](WindowEventSink& sink, const std::filesystem::path& data_dir,
                                   const std::filesystem::path& cache_dir) {
    return std::unique_ptr<WindowFactory>(std::make_unique<GtkWindowFactory>(sink, data_dir, cache_dir));
  };
  hooks.start_tray = [](TrayCommandChannel::Sender commands, const std::string& tip,
                        const std::string& language_setting, const std::string& language_code) {
    return start_tray(std::move(commands), tip, language_setting, language_code);
  };
  hooks.create_keyboard = [] { return create_x11_keyboard(); };
  hooks.create_power = [] { return std::shared_ptr<PowerControl>(std::make_shared<LogindPower>()); };
  hooks.desktop_services = linux_desktop_services;
  hooks.show_startup_failure = [](const std::string& title, const std::string& body) {
    if (init_gtk_for_dialog()) show_error_dialog(title, body);
  };
  return hooks;
}

}  // namespace
}  // namespace quillbox

int main(int argc, char** argv) {
  using namespace quillbox;
  // Copied before any hook can let GTK alter argv. The program name is skipped: argc 3 gives two
  // strings. With argc 0 the start stays at argv, because argv + 1 would lie past the end of the
  // range.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  PlatformHooks hooks = linux_hooks(argc, argv);
  return run_program(arguments, hooks);
}
