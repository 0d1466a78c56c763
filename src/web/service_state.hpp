#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/app_event.hpp"
#include "config/app_config.hpp"
#include "core/broadcast.hpp"

namespace quillbox {

struct ServiceState;

// Carries out one text frame of a phone (the input engine in the program,
// a recorder in tests). Runs on a worker thread of the server.
using ClientTextHandler = std::function<void(ServiceState& state, std::uint64_t connection, std::string_view text)>;

// What the PC-side typing keeps between frames; each member has its own
// lock, never held across a keystroke call.
struct InputEngineState {
  std::mutex typed_units_mutex;
  std::uint64_t typed_units = 0;
  std::mutex recent_text_mutex;
  std::unordered_map<std::uint64_t, std::u32string> recent_text;
  std::mutex pending_suppression_mutex;
  std::unordered_map<std::uint64_t, std::u32string> pending_suppression;

  // Drops a closed connection's per-phone state (not the shared counter).
  void forget_connection(std::uint64_t connection);
};

inline constexpr std::size_t kBroadcastCapacity = 32;

// The shared state of one server run.
struct ServiceState {
  ServiceState(std::uint64_t run, EventSender sender, AppConfig config, std::string key)
      : run_id(run), events(std::move(sender)), access_key(std::move(key)), settings_(std::move(config)) {}

  const std::uint64_t run_id;
  const EventSender events;
  // The secret that phones must present; only ever compared in constant time.
  const std::string access_key;
  // Where a "wwwroot/index.html" may replace the built-in page; none skips it.
  std::optional<std::filesystem::path> page_override_dir;
  ClientTextHandler on_client_text;

  Broadcast<std::string> broadcast{kBroadcastCapacity};
  std::atomic<std::uint64_t> connection_count{0};
  std::atomic<std::uint64_t> next_connection_id{1};
  InputEngineState input;

  // A copy of the settings taken under the read lock.
  AppConfig settings() const {
    std::shared_lock lock(settings_mutex_);
    return settings_;
  }
  void replace_settings(AppConfig config) {
    std::unique_lock lock(settings_mutex_);
    settings_ = std::move(config);
  }

  void post(AppEvent event) const { events.send(std::move(event)); }

 private:
  mutable std::shared_mutex settings_mutex_;
  AppConfig settings_;
};

}  // namespace quillbox
