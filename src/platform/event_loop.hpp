#pragma once

#include <chrono>
#include <functional>

namespace quillbox {

// The main thread's event loop: windows, the tray and the program's own
// work all run on it, one callback at a time.
class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Runs `task` on the loop's thread soon; tasks posted by one thread run in
  // the order they were posted. Safe to call from any thread while the loop
  // object exists; tasks still pending when it goes away are dropped.
  virtual void post(std::function<void()> task) = 0;

  // Runs `task` on the loop's thread once `delay` has passed.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;

  // Dispatches until quit() is called.
  virtual void run() = 0;

  // Makes run() return once the current callback has finished.
  virtual void quit() = 0;
};

}  // namespace quillbox
