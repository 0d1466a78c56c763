#include "desktop/service_control.hpp"

#include "core/paths.hpp"
#include "desktop/app_log.hpp"
#include "i18n/text_tables.hpp"
#include "web/access_key.hpp"
#include "web/lan_address.hpp"

namespace quillbox {

Result<void> start_web_service(AppState& state) {
  if (state.service.web.has_run()) return success();
  // The state is changed only after a successful start, so a failure leaves it as it was.
  if (auto started = state.service.web.start(state.settings(), state.service.options); !started) return started;
  state.service.connection_count = 0;
  state.service.service_running = true;
  refresh_server_url(state);
  return success();
}

void stop_web_service(AppState& state) {
  state.service.web.stop();
  state.service.service_running = false;
  state.service.connection_count = 0;
}

void on_web_server_stopped(AppState& state, std::uint64_t run_id) {
  if (state.service.web.has_run() && state.service.web.run_id() == run_id) state.service.service_running = false;
}

void refresh_server_url(AppState& state) {
  // An address without its key would lead a phone nowhere.
  if (!is_access_key_text(state.service.options.access_key)) {
    state.service.server_url.clear();
    return;
  }
  const std::uint32_t address = state.service.pick_address ? state.service.pick_address() : pick_lan_address();
  state.service.server_url = server_url(address, state.settings().port, state.service.options.access_key);
}

void load_access_key(AppState& state) {
  auto key = load_or_create_access_key(local_data_dir());
  if (!key) {
    log_message(state, MessageKey::error_prefix, key.error().full_text());
    state.service.options.access_key.clear();
    state.service.key_failure = key.error().full_text();
    return;
  }
  state.service.options.access_key = std::move(key).value();
  state.service.key_failure.clear();
}

void new_access_key(AppState& state) {
  const auto texts = build_ui_text(effective_language(state));
  auto key = replace_access_key(local_data_dir());
  if (!key) {
    state.log.append_line(texts.value("newAccessKeyFailedPrefix", std::string()) + key.error().message());
    return;
  }
  state.service.options.access_key = std::move(key).value();
  state.service.key_failure.clear();
  if (state.service.web.has_run()) {
    stop_web_service(state);
    if (auto started = start_web_service(state); !started) {
      log_message(state, MessageKey::restart_service_failed_prefix, started.error().message());
    }
  }
  refresh_server_url(state);
  state.log.append_line(texts.value("newAccessKeyDone", std::string()));
}

}  // namespace quillbox
