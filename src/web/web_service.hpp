#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_event.hpp"
#include "config/app_config.hpp"
#include "core/error.hpp"
#include "input/input_engine.hpp"
#include "web/service_state.hpp"

namespace quillbox {

// What a server run needs from the program besides the settings.
struct WebServiceOptions {
  EventSender events;
  std::string access_key;
  // Folder that may hold "wwwroot/index.html"; none serves only the
  // built-in page.
  std::optional<std::filesystem::path> page_override_dir;
  FrameObserver on_client_text;
  // What the input engine types with, and the power actions of pad buttons.
  InputTools input;
};

// The LAN server for the phones. One start makes one run: a server thread
// ("quillbox-web-server") with two network workers and one typing thread,
// and the state all its connections share. The run reports through events
// only: connection counts, the engine's events, an ErrorLine when serving
// fails and always WebServerStopped (with its run id) at its end.
class WebService {
 public:
  WebService();
  ~WebService();
  WebService(const WebService&) = delete;
  WebService& operator=(const WebService&) = delete;

  // Starts a run with a copy of `settings` unless one exists; blocks until
  // the port is bound or not.
  Result<void> start(const AppConfig& settings, const WebServiceOptions& options);

  // Ends the run, if any, and waits for its threads. Never fails.
  void stop();

  // Gives the run a new settings copy and tells every phone.
  void update_config(AppConfig settings);

  // Whether a run exists (also one whose server has ended by itself).
  bool has_run() const { return run_ != nullptr; }
  // The current run's id (0 without one); ids are never reused.
  std::uint64_t run_id() const;
  // The current run's shared state, when there is a run.
  std::shared_ptr<ServiceState> run_state() const;

 private:
  struct Run;
  std::unique_ptr<Run> run_;
  std::uint64_t next_run_id_ = 1;
};

// "http://{address}:{port}/#k={key}", the address in host byte order. The key
// is in the fragment, which browsers keep to themselves.
std::string server_url(std::uint32_t address, std::uint16_t port, std::string_view access_key);

}  // namespace quillbox
