#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "web/service_state.hpp"

namespace quillbox {

// One run's listener and connections: HTTP for the page and the icon,
// WebSocket for the phones. Two network workers serve them; the phones'
// keystrokes run one frame at a time on a single typing thread.
class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<ServiceState> state);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on every IPv4 interface at `port`.
  Result<void> bind(std::uint16_t port);

  // Serves until stop() or a failing handler; then stops accepting, lets the
  // HTTP requests in progress finish (for a few seconds) and cancels the
  // phones' connections and keystrokes. Returns what failed, if anything.
  std::optional<std::string> serve();

  // Ends serve(); from any thread, also before serve() begins.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillbox
