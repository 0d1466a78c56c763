/*
 * Runs the phone server on its own thread and hands its lifetime to the caller as one run at a
 * time. Starting builds the shared state and the server, binds the port on the new thread and
 * passes the outcome back through a promise; only a successful bind is kept as the current run.
 * Stopping takes the run out, stops the server and joins the thread.
 */
#include "web/web_service.hpp"

#include <future>
#include <thread>

#include "platform/thread_name.hpp"
#include "web/access_key.hpp"
#include "web/http_server.hpp"
#include "web/lan_address.hpp"
#include "web/link_crypto.hpp"
#include "web/protocol.hpp"

namespace quillbox {

struct WebService::Run {
  std::shared_ptr<ServiceState> state;
  std::shared_ptr<HttpServer> server;
  std::thread thread;
};

WebService::WebService() = default;

WebService::~WebService() { stop(); }

Result<void> WebService::start(const AppConfig& settings, const WebServiceOptions& options) {
  // A second start keeps the existing run and ignores the new settings; update_config changes
  // those.
  if (run_) return success();
  if (auto ready = init_link_crypto(); !ready) return ready;
  // Without a valid key no phone could ever connect.
  if (!is_access_key_text(options.access_key)) return Error("the web service has no valid access key");

  const std::uint16_t port = settings.port;
  // The id is used up even if the bind fails later, so a retry after run 1 gets 2.
  auto state = std::make_shared<ServiceState>(next_run_id_++, options.events, settings, options.access_key,
                                              options.input, options.page_override_dir);
  state->on_client_text = options.on_client_text;
  auto server = std::make_shared<HttpServer>(state);

  std::promise<Result<void>> startup;
  auto startup_result = startup.get_future();
  std::thread thread;
  try {
    // The lambda holds its own references to state and server, and is mutable because set_value
    // changes the captured promise.
    thread = std::thread([state, server, port, startup = std::move(startup)]() mutable {
      set_current_thread_name("quillbox-web-server");
      auto bound = server->bind(port);
      const bool ok = bound.ok();
      startup.set_value(std::move(bound));
      // A failed bind is told through the promise alone; no WebServerStopped follows it.
      if (!ok) return;
      if (auto failure = server->serve())
        state->post(app_event::ErrorLine{"Web server stopped with error: " + *failure});
      state->post(app_event::WebServerStopped{state->run_id});
    });
  } catch (const std::system_error& ex) {
    return Error(std::string("failed to spawn web server thread: ") + ex.what());
  }

  Result<void> result = Error("web server startup channel closed");
  try {
    result = startup_result.get();
  } catch (const std::future_error&) {
    // The thread ended before it reported.
  }
  if (!result) {
    // The thread must be joined here, since destroying a joinable std::thread terminates the
    // program.
    thread.join();
    return result;
  }

  // Comes before the moves below, which leave state empty.
  broadcast_settings(*state);
  run_ = std::make_unique<Run>(Run{std::move(state), std::move(server), std::move(thread)});
  return success();
}

void WebService::stop() {
  // Emptying run_ first makes a repeated stop, such as the destructor's, do nothing.
  auto run = std::move(run_);
  if (!run) return;
  run->server->stop();
  if (run->thread.joinable()) run->thread.join();
}

void WebService::update_config(AppConfig settings) {
  if (!run_) return;
  run_->state->replace_settings(std::move(settings));
  broadcast_settings(*run_->state);
}

std::uint64_t WebService::run_id() const { return run_ ? run_->state->run_id : 0; }

std::shared_ptr<ServiceState> WebService::run_state() const { return run_ ? run_->state : nullptr; }

std::string server_url(std::uint32_t address, std::uint16_t port, std::string_view access_key) {
  return "http://" + ipv4_to_string(address) + ":" + std::to_string(port) + "/#k=" + std::string(access_key);
}

}  // namespace quillbox
