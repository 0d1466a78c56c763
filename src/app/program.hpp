#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/tray_command.hpp"
#include "core/error.hpp"
#include "platform/desktop_services.hpp"
#include "platform/event_loop.hpp"
#include "platform/keyboard.hpp"
#include "platform/power.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"
#include "platform/window_system.hpp"

namespace quillbox {

// What the program needs from the system, made by each platform's
// composition root. Each hook is called at most once, in the startup order,
// except that the update helper asks for the single instance repeatedly
// while it waits for the old program to end.
struct PlatformHooks {
  // Takes the place of the running instance, or finds it taken.
  std::function<Result<std::variant<std::unique_ptr<SingleInstance>, AlreadyRunning>>()> acquire_single_instance;
  // Asks the running instance to show its main window.
  std::function<Result<void>()> hand_over_to_running_instance;
  // Connects to the window system and makes the main thread's event loop.
  std::function<Result<std::unique_ptr<EventLoop>>()> create_event_loop;
  // Windows whose web views keep their data under `data_dir` and their
  // cache in `cache_dir`.
  std::function<std::unique_ptr<WindowFactory>(WindowEventSink& sink, const std::filesystem::path& data_dir,
                                               const std::filesystem::path& cache_dir)>
      create_window_factory;
  std::function<Result<std::unique_ptr<TrayControl>>(TrayCommandChannel::Sender commands, const std::string& tip,
                                                     const std::string& language_setting,
                                                     const std::string& language_code)>
      start_tray;
  std::function<Result<std::unique_ptr<Keyboard>>()> create_keyboard;
  std::function<std::shared_ptr<PowerControl>()> create_power;
  std::function<DesktopServices()> desktop_services;
  // Shows the startup-failure message where the system can show one.
  std::function<void(const std::string& title, const std::string& body)> show_startup_failure;
};

// The whole program: the update-helper mode, or the desktop program from
// the single-instance check to the end of the event loop. `arguments` are
// the command line after the program name. Returns the exit code.
int run_program(const std::vector<std::string>& arguments, PlatformHooks& hooks);

}  // namespace quillbox
