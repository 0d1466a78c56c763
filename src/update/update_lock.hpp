#pragma once

#include <mutex>

namespace quillbox {

// Held by every update thread while it touches the update state or files,
// so that checks, downloads and reminders run one after the other.
inline std::mutex& update_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace quillbox
