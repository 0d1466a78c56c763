#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

#include <atomic>
#include <memory>

#include <glib.h>

#include "platform/event_loop.hpp"

namespace quillbox {

// The event loop as the GLib main loop of the default main context, the
// loop GTK dispatches its windows from. Posted tasks are idle sources of
// default priority, so they take turns with window events.
class GlibEventLoop final : public EventLoop {
 public:
  GlibEventLoop();
  ~GlibEventLoop() override;
  GlibEventLoop(const GlibEventLoop&) = delete;
  GlibEventLoop& operator=(const GlibEventLoop&) = delete;

  void post(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void run() override;
  void quit() override;

 private:
  std::shared_ptr<std::atomic<bool>> alive_;
  GMainLoop* loop_;
};

}  // namespace quillbox
