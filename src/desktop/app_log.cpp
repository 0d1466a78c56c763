#include "desktop/app_log.hpp"

#include <string>

#include "desktop/log_mirror.hpp"

namespace quillbox {

void log_message(AppState& state, MessageKey key, std::string_view detail) {
  std::string line(host_message(state.settings().language, key));
  line += detail;
  append_log(state.log_text, line);
}

}  // namespace quillbox
