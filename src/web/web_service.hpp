#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app_event.hpp"
#include "config/app_config.hpp"
#include "core/error.hpp"
#include "web/service_state.hpp"

namespace quillbox {

// What the server thread waits for: the shutdown signal, or an error while
// serving.
struct ServerRunSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool shutdown = false;
  std::optional<std::string> error;

  void request_shutdown() {
    {
      std::lock_guard lock(mutex);
      shutdown = true;
    }
    changed.notify_all();
  }
};

// The sending end of the one-shot shutdown signal: sending it, or dropping
// it, stops the run.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<ServerRunSignal> signal) : signal_(std::move(signal)) {}
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept {
    send();
    signal_ = std::move(other.signal_);
    return *this;
  }
  ~ShutdownSender() { send(); }
  void send() {
    if (signal_) signal_->request_shutdown();
    signal_.reset();
  }

 private:
  std::shared_ptr<ServerRunSignal> signal_;
};

// The main thread's handle on a server run.
struct WebServiceHandle {
  ShutdownSender shutdown;
  std::shared_ptr<ServiceState> state;
  std::thread thread;
};

// What the server run needs from the program beyond the settings.
struct WebServiceOptions {
  std::string access_key;
  // Folder that may hold "wwwroot/index.html"; none serves only the
  // built-in page.
  std::optional<std::filesystem::path> page_override_dir;
  // Carries out phone frames; the input engine when empty.
  ClientTextHandler on_client_text;
  // What the input engine types with, and the power actions of pad buttons.
  std::shared_ptr<Keyboard> keyboard;
  std::shared_ptr<PowerControl> power;
  Sleeper sleep;
  // Picks the IPv4 address (host byte order) for the server URL.
  std::function<std::uint32_t()> pick_address;
};

// The application-state fields the web service reads and writes.
struct WebServiceHost {
  AppConfig settings;
  EventSender events;
  WebServiceOptions options;

  bool service_running = false;
  std::uint64_t connection_count = 0;
  std::string status_text;
  std::string server_url;
  std::optional<WebServiceHandle> web_service;
  std::uint64_t next_run_id = 1;
};

// Starts a run unless one exists; blocks until the port is bound or not.
Result<void> start_web_service(WebServiceHost& host);

// Ends the run, if any, and waits for its thread. Never fails.
void stop_web_service(WebServiceHost& host);

// Gives the running server a new settings copy and tells every phone.
void update_service_config(WebServiceHandle& handle, AppConfig config);

// The main loop's handling of a run's end notice: only the current run's
// notice clears the running flag.
void on_web_server_stopped(WebServiceHost& host, std::uint64_t run_id);

// Picks the address and stores "http://{address}:{port}/?k={key}".
void refresh_server_url(WebServiceHost& host);

// The server thread's routine (internal; exposed for the server file).
void run_web_server(std::shared_ptr<ServiceState> state, std::uint16_t port, std::promise<Result<void>> startup,
                    std::shared_ptr<ServerRunSignal> signal);

}  // namespace quillbox
