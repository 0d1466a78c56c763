#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_event.hpp"
#include "config/app_config.hpp"
#include "input/key_chord.hpp"
#include "input/phone_input.hpp"
#include "platform/keyboard.hpp"
#include "platform/power.hpp"

namespace quillbox {

// A Shortcut rule as the engine matches it.
struct PreparedShortcutRule {
  std::string lowered_trigger;      // full Unicode lower case
  std::size_t trigger_units = 0;    // UTF-16 length of the trigger as stored
  std::size_t trigger_scalars = 0;  // its length in characters
  std::string chord;
  bool suppress_punctuation = false;
};

// One version of the settings with what the engine derives from it.
struct RunSettings {
  explicit RunSettings(AppConfig settings);
  AppConfig config;
  // Enabled Shortcut rules with a trigger, longest trigger first, stored
  // order among equals.
  std::vector<PreparedShortcutRule> shortcut_rules;
  std::u32string suppressed_chars;
};

// What the engine types with and how it restarts or shuts down the PC.
struct InputTools {
  std::shared_ptr<Keyboard> keyboard;  // none: input and pad frames do nothing
  std::shared_ptr<PowerControl> power;
  Sleeper sleep;  // a real pause when empty
};

// The most one input message may ask for; a message asking more is refused
// whole.
inline constexpr std::uint64_t kMaxBackspaces = 100'000;
inline constexpr std::size_t kMaxTypedCharacters = 100'000;

// Carries out the phones' frames on the PC: Backspaces and typing, line
// breaks as Enter, Shortcut rules, punctuation suppression, the phones' log
// lines and shortcut pad buttons. Every failure becomes an event. A frame
// posts its events once, whatever its length: its text, each distinct
// failure, and the locked indicator when the frame changed it. What all
// phones share (the typed-units counter, the indicator and the settings)
// lives here; the rest is each phone's PhoneInput.
class InputEngine {
 public:
  InputEngine(EventSender events, InputTools tools, AppConfig settings);

  // A copy of the settings in use.
  AppConfig settings() const { return snapshot()->config; }
  // The current settings version; cheap, and stays valid while held.
  std::shared_ptr<const RunSettings> snapshot() const;
  // Takes effect from the next character on.
  void replace_settings(AppConfig settings);

  // Carries out one frame of a phone. `cancelled` returning true (the phone
  // hung up, the service stops) ends a long run of keystrokes early.
  void handle_client_text(PhoneInput& phone, std::string_view frame, const std::function<bool()>& cancelled = {});

  std::uint64_t typed_units() const;

 private:
  class Failures;

  void input(PhoneInput& phone, const std::string& text, std::uint64_t backspace,
             const std::function<bool()>& cancelled, Failures& failures);
  void shortcut_pad(std::uint64_t index, Failures& failures);
  // Forgets what the engine typed: for every phone the typed-units counter,
  // for this phone its recent text and pending suppression.
  void reset(PhoneInput& phone);
  // Posts the locked indicator when it differs from what was last posted.
  void publish_lock();
  void post(AppEvent event) const { events_.send(std::move(event)); }
  void subtract_typed_units(std::uint64_t units);

  const EventSender events_;
  const InputTools tools_;
  mutable std::mutex typed_units_mutex_;
  std::uint64_t typed_units_ = 0;
  bool locked_ = true;
  bool lock_touched_ = false;         // by the frame being carried out
  std::optional<bool> shown_locked_;  // none before the first post
  mutable std::shared_mutex settings_mutex_;
  std::shared_ptr<const RunSettings> settings_;
};

}  // namespace quillbox
