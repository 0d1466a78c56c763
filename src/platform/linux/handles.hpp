#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

// Owners of the system handles the Linux code holds, so that no early
// return leaks a descriptor, a display connection or a GObject reference.

#include <X11/Xlib.h>
#include <glib-object.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace quillbox {

// A file descriptor, closed when the holder goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
// An X display connection, closed when the holder goes away.
using UniqueDisplay = std::unique_ptr<Display, DisplayCloser>;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
// One reference to a GObject, dropped when the holder goes away.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace quillbox
