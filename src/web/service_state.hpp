#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_event.hpp"
#include "config/app_config.hpp"
#include "core/broadcast.hpp"
#include "input/input_engine.hpp"
#include "web/phone_page.hpp"

namespace quillbox {

// Sees each phone frame just before it is carried out (tests and the
// browser-test harness report frames with it). Runs on the typing thread.
using FrameObserver = std::function<void(std::uint64_t connection, std::string_view frame)>;

inline constexpr std::size_t kBroadcastCapacity = 32;

// What every connection of one server run shares. Each phone's own typing
// state lives in its connection.
struct ServiceState {
  ServiceState(std::uint64_t run, EventSender sender, AppConfig config, std::string key, InputTools tools = {},
               std::optional<std::filesystem::path> page_override_dir = std::nullopt);

  const std::uint64_t run_id;
  const EventSender events;
  // The secret that phones must present; only ever compared in constant time.
  const std::string access_key;
  // The phone page as served, with the folder where a "wwwroot/index.html"
  // may replace the built-in page.
  PhonePageCache phone_page;
  FrameObserver on_client_text;
  // The typing engine and the settings copy of the run.
  InputEngine input;

  Broadcast<std::string> broadcast{kBroadcastCapacity};
  // Set when the run is being stopped: long keystroke loops end at once.
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> connection_count{0};
  std::atomic<std::uint64_t> next_connection_id{1};

  AppConfig settings() const { return input.settings(); }
  void replace_settings(AppConfig config) { input.replace_settings(std::move(config)); }
  void post(AppEvent event) const;
};

}  // namespace quillbox
