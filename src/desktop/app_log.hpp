#pragma once

#include <string_view>

#include "core/error.hpp"
#include "desktop/app_state.hpp"
#include "i18n/text_tables.hpp"

namespace quillbox {

// Appends the host message of `key` (in the current language) followed by
// `detail` to the log.
void log_message(AppState& state, MessageKey key, std::string_view detail = {});

// Logs a failed result as the message of `key` followed by the error with
// every cause (the path, the system's reason); returns whether the result
// succeeded.
template <typename T>
bool log_failure(AppState& state, MessageKey key, const Result<T>& result) {
  if (result) return true;
  log_message(state, key, result.error().full_text());
  return false;
}

}  // namespace quillbox
