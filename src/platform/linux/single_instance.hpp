#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

// One running instance per machine: the first process holds an abstract
// UNIX socket with a fixed name for its whole life (the kernel releases it
// when the process ends, however it ends). A second process finds the name
// taken, asks the holder to show its main window over that socket, and
// exits.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "platform/single_instance.hpp"

namespace quillbox {

// The name the program uses; the same in every version meant to exclude
// the others.
inline constexpr std::string_view kInstanceSocketName = "quillbox-single-instance";

class SingleInstanceGuard;

// Binds and listens on the abstract socket `name`. A name already bound
// gives AlreadyRunning (abstract names vanish with their holder, so a bound
// name always means a live holder); any other failure gives the error
// "single-instance socket failed" with the system's reason as its cause.
Result<std::variant<SingleInstanceGuard, AlreadyRunning>> acquire_single_instance(std::string_view name);

// Held by the running instance. Move-only; closing it (destruction) frees
// the name at once.
class SingleInstanceGuard final : public SingleInstance {
 public:
  SingleInstanceGuard(SingleInstanceGuard&&) noexcept;
  SingleInstanceGuard& operator=(SingleInstanceGuard&&) noexcept;
  ~SingleInstanceGuard() override;

  // Starts answering other instances on the default GLib main context.
  // Each connection from a process of the same user that sends the line
  // "show\n" calls `on_show` on the thread running that context and gets
  // "ok\n" back; anything else is closed without an answer. Never blocks the
  // loop: accepting and reading are non-blocking, and a connection that has
  // not completed its line within a second is dropped. Calling it again
  // replaces the callback.
  void watch(std::function<void()> on_show) override;

 private:
  struct State;
  friend Result<std::variant<SingleInstanceGuard, AlreadyRunning>> acquire_single_instance(std::string_view name);
  explicit SingleInstanceGuard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Connects to the holder of `name`, sends "show\n" and waits up to `timeout`
// in all for "ok\n".
Result<void> ask_running_instance_to_show(std::string_view name, std::chrono::milliseconds timeout);

}  // namespace quillbox
