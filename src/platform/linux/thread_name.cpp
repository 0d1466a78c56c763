#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace quillbox {

void set_current_thread_name(std::string_view name) {
  // Linux keeps at most 15 characters of a thread name.
  const std::string truncated(name.substr(0, 15));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

}  // namespace quillbox
