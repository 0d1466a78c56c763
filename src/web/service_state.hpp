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
#include <vector>

#include "app/app_event.hpp"
#include "config/app_config.hpp"
#include "core/broadcast.hpp"
#include "platform/keyboard.hpp"
#include "platform/power.hpp"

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
  // What each phone believes the PC holds (the end of it), so that its
  // Backspace counts in UTF-16 units become presses of whole characters.
  std::mutex sent_text_mutex;
  std::unordered_map<std::uint64_t, std::u32string> sent_text;

  // Drops a closed connection's per-phone state (not the shared counter).
  void forget_connection(std::uint64_t connection);
};

inline constexpr std::size_t kBroadcastCapacity = 32;

// A Shortcut rule as the engine matches it.
struct PreparedShortcutRule {
  std::string lowered_trigger;      // full Unicode lower case
  std::size_t trigger_units = 0;    // UTF-16 length of the trigger as stored
  std::size_t trigger_scalars = 0;  // its length in characters
  std::string chord;
  bool suppress_punctuation = false;
};

// One version of a run's settings with what the engine derives from it.
struct RunSettings {
  explicit RunSettings(AppConfig settings);
  AppConfig config;
  // Enabled Shortcut rules with a trigger, longest trigger first, stored
  // order among equals.
  std::vector<PreparedShortcutRule> shortcut_rules;
  std::u32string suppressed_chars;
};

// The shared state of one server run.
struct ServiceState {
  ServiceState(std::uint64_t run, EventSender sender, AppConfig config, std::string key)
      : run_id(run),
        events(std::move(sender)),
        access_key(std::move(key)),
        settings_(std::make_shared<const RunSettings>(std::move(config))) {}

  const std::uint64_t run_id;
  const EventSender events;
  // The secret that phones must present; only ever compared in constant time.
  const std::string access_key;
  // Where a "wwwroot/index.html" may replace the built-in page; none skips it.
  std::optional<std::filesystem::path> page_override_dir;
  ClientTextHandler on_client_text;
  // What the input engine types with and how it restarts or shuts down.
  std::shared_ptr<Keyboard> keyboard;
  std::shared_ptr<PowerControl> power;
  Sleeper sleep;

  Broadcast<std::string> broadcast{kBroadcastCapacity};
  // Set when the run is being stopped: long keystroke loops end at once.
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> connection_count{0};
  std::atomic<std::uint64_t> next_connection_id{1};
  InputEngineState input;

  // A copy of the settings taken under the read lock.
  AppConfig settings() const { return snapshot()->config; }
  // The current settings version; cheap, and stays valid while held.
  std::shared_ptr<const RunSettings> snapshot() const {
    std::shared_lock lock(settings_mutex_);
    return settings_;
  }
  void replace_settings(AppConfig config) {
    auto next = std::make_shared<const RunSettings>(std::move(config));
    std::unique_lock lock(settings_mutex_);
    settings_ = std::move(next);
  }

  void post(AppEvent event) const { events.send(std::move(event)); }

  // Open phone sockets, so that a long run of keystrokes for a phone that has
  // hung up (or a run being stopped) can end early.
  void register_connection(std::uint64_t connection, int socket);
  void unregister_connection(std::uint64_t connection);
  bool frame_cancelled(std::uint64_t connection) const;

 private:
  mutable std::mutex sockets_mutex_;
  std::unordered_map<std::uint64_t, int> sockets_;
  mutable std::shared_mutex settings_mutex_;
  std::shared_ptr<const RunSettings> settings_;
};

}  // namespace quillbox
