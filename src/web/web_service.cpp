#include "web/web_service.hpp"

#include <thread>

#include "i18n/text_tables.hpp"
#include "web/input_engine.hpp"
#include "web/lan_address.hpp"
#include "web/protocol.hpp"

namespace quillbox {

Result<void> start_web_service(WebServiceHost& host) {
  if (host.web_service) return success();

  const AppConfig settings = host.settings;
  const std::uint16_t port = settings.port;
  const std::uint64_t run_id = host.next_run_id++;
  auto state = std::make_shared<ServiceState>(run_id, host.events, settings, host.options.access_key);
  state->page_override_dir = host.options.page_override_dir;
  state->on_client_text =
      host.options.on_client_text ? host.options.on_client_text : ClientTextHandler(handle_client_text);
  state->keyboard = host.options.keyboard;
  state->power = host.options.power;
  state->sleep = host.options.sleep
                     ? host.options.sleep
                     : Sleeper([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });

  auto signal = std::make_shared<ServerRunSignal>();
  std::promise<Result<void>> startup;
  auto startup_result = startup.get_future();
  std::thread thread;
  try {
    thread = std::thread(run_web_server, state, port, std::move(startup), signal);
  } catch (const std::system_error&) {
    return Error("failed to spawn web server thread");
  }

  Result<void> result = Error("web server startup channel closed");
  try {
    result = startup_result.get();
  } catch (const std::future_error&) {
    // The thread ended before it reported.
  }
  if (!result) {
    thread.join();
    return result;
  }

  broadcast_settings(*state);
  host.web_service = WebServiceHandle{ShutdownSender(signal), state, std::move(thread)};
  host.connection_count = state->connection_count.load();
  host.service_running = true;
  host.status_text = format_running_status(resolve_language(host.settings.language), host.connection_count);
  refresh_server_url(host);
  return success();
}

void stop_web_service(WebServiceHost& host) {
  auto handle = std::move(host.web_service);
  host.web_service.reset();
  if (handle) {
    handle->shutdown.send();
    if (handle->thread.joinable()) handle->thread.join();
  }
  host.service_running = false;
  host.connection_count = 0;
  host.status_text = std::string(status_stopped_text(resolve_language(host.settings.language)));
}

void update_service_config(WebServiceHandle& handle, AppConfig config) {
  handle.state->replace_settings(std::move(config));
  broadcast_settings(*handle.state);
}

void on_web_server_stopped(WebServiceHost& host, std::uint64_t run_id) {
  if (host.web_service && host.web_service->state->run_id == run_id) host.service_running = false;
}

void refresh_server_url(WebServiceHost& host) {
  const std::uint32_t address = host.options.pick_address ? host.options.pick_address() : pick_lan_address();
  host.server_url =
      "http://" + ipv4_to_string(address) + ":" + std::to_string(host.settings.port) + "/?k=" + host.options.access_key;
}

}  // namespace quillbox
