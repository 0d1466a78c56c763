#pragma once

#include <string_view>

namespace quillbox {

// Names the calling thread as debuggers and process lists show it; a
// system that keeps fewer characters gets the start of the name.
void set_current_thread_name(std::string_view name);

}  // namespace quillbox
