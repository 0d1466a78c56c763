#pragma once

#include <functional>

namespace quillbox {

// The first instance's hold on "one running instance per machine"; letting
// it go frees the place for another instance.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;

  // From now on each later start that asks this instance to show its main
  // window calls `on_show` on the event loop's thread. Calling it again
  // replaces the callback.
  virtual void watch(std::function<void()> on_show) = 0;

 protected:
  SingleInstance() = default;
  SingleInstance(SingleInstance&&) = default;
  SingleInstance& operator=(SingleInstance&&) = default;
};

// Another live process is the running instance.
struct AlreadyRunning {};

}  // namespace quillbox
