/*
 * Builds one log line from the text for the configured language setting and the detail.
 */
#include "desktop/app_log.hpp"

#include <string>

#include "desktop/log_mirror.hpp"

namespace quillbox {

void log_message(AppState& state, MessageKey key, std::string_view detail) {
  std::string line(host_message(state.settings().language, key));
  line += detail;
  state.log.append_line(line);
}

}  // namespace quillbox
