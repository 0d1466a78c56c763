/*
 * Turns one parsed phone frame at a time into key presses, a power action, log lines or a change
 * of the locked state. handle_client_text routes the frame; for text, input() first deletes, then
 * handles the characters one by one, since each may end a line, be dropped or complete a trigger.
 * Settings are swapped as whole immutable versions, so a step works on the snapshot it took while
 * a new one is installed. The counter and the lock flags are guarded by typed_units_mutex_,
 * whereas PhoneInput is used without a lock. publish_lock runs after the frame's work, so only the
 * final state is shown.
 */
#include "input/input_engine.hpp"

#include <algorithm>
#include <thread>

#include "core/text.hpp"
#include "input/client_message.hpp"

namespace quillbox {
namespace {

constexpr std::size_t kRecentTextLimit = 32;

// Counts as the phone does: U+1F600 adds 2 to the typed-units counter, "a" adds 1.
std::size_t utf16_units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

InputTools with_default_sleep(InputTools tools) {
  if (!tools.sleep) tools.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return tools;
}

}  // namespace

// The failures of one frame: a keyboard that has gone away fails every call,
// and the log shows each distinct failure of a frame once.
class InputEngine::Failures {
 public:
  // Made anew for each frame, so the same failure shows again when a later frame meets it. Holds a
  // reference and must not outlive the engine.
  explicit Failures(const InputEngine& engine) : engine_(engine) {}
  void add(const Error& error) {
    auto text = error.full_text();
    if (std::find(posted_.begin(), posted_.end(), text) != posted_.end()) return;
    engine_.post(app_event::ErrorLine{text});
    posted_.push_back(std::move(text));
  }

 private:
  const InputEngine& engine_;
  std::vector<std::string> posted_;
};

// Derives everything from `config`, because `settings` has been moved from by the time the body
// runs.
RunSettings::RunSettings(AppConfig settings) : config(std::move(settings)) {
  suppressed_chars = to_u32(config.global_suppressed_chars);
  for (const auto& rule : config.rules) {
    // A rule without a trigger would fire after every character.
    if (!rule.is_enabled || rule.type != ReplacementType::Shortcut || rule.trigger.empty()) continue;
    // Both lengths come from the trigger as stored, since lower-casing can change them: U+0130
    // becomes two characters. They count what was typed, not what is compared.
    shortcut_rules.push_back(PreparedShortcutRule{to_lower_full(rule.trigger), count_utf16_units(rule.trigger),
                                                  count_scalars(rule.trigger), rule.replacement,
                                                  rule.suppress_punctuation});
  }
  // The search takes the first rule that fits, so with triggers "ok" and "book" the text "book"
  // must meet "book" first.
  std::stable_sort(shortcut_rules.begin(), shortcut_rules.end(),
                   [](const auto& a, const auto& b) { return a.trigger_units > b.trigger_units; });
}

InputEngine::InputEngine(EventSender events, InputTools tools, AppConfig settings)
    : events_(std::move(events)),
      tools_(with_default_sleep(std::move(tools))),
      settings_(std::make_shared<const RunSettings>(std::move(settings))) {}

std::shared_ptr<const RunSettings> InputEngine::snapshot() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

// Prepares the rules before taking the lock, so typing waits only for the pointer swap. Snapshots
// already handed out keep the old version alive.
void InputEngine::replace_settings(AppConfig settings) {
  auto next = std::make_shared<const RunSettings>(std::move(settings));
  std::unique_lock lock(settings_mutex_);
  settings_ = std::move(next);
}

std::uint64_t InputEngine::typed_units() const {
  std::lock_guard lock(typed_units_mutex_);
  return typed_units_;
}

void InputEngine::subtract_typed_units(std::uint64_t units) {
  std::lock_guard lock(typed_units_mutex_);
  // Clamped because the counter is unsigned: taking 5 from 3 leaves 0 instead of wrapping.
  typed_units_ -= std::min(typed_units_, units);
}

// Takes typed_units_mutex_, which is not recursive, so a caller must not hold it. Leaves sent_text
// alone: after an Enter the phone can still delete back across the line break.
void InputEngine::reset(PhoneInput& phone) {
  {
    std::lock_guard lock(typed_units_mutex_);
    typed_units_ = 0;
    locked_ = true;
    lock_touched_ = true;
  }
  phone.recent_text.clear();
  phone.pending_suppression.reset();
}

void InputEngine::publish_lock() {
  std::lock_guard lock(typed_units_mutex_);
  // The touched flag is cleared even when nothing is posted. An empty shown_locked_ differs from
  // both values, so the first touched frame always posts.
  if (!std::exchange(lock_touched_, false) || shown_locked_ == locked_) return;
  shown_locked_ = locked_;
  post(app_event::ProtectionLockChanged{locked_});
}

void InputEngine::input(PhoneInput& phone, const std::string& text, std::uint64_t backspace,
                        const std::function<bool()>& cancelled, Failures& failures) {
  // Both limits are checked before the first key press, so a refused message leaves the PC's text
  // and the phone's records unchanged.
  if (backspace > kMaxBackspaces) {
    post_phone_log(
        phone.log_limit, events_,
        "input refused: " + std::to_string(backspace) + " Backspaces, more than " + std::to_string(kMaxBackspaces));
    return;
  }
  const auto characters = to_u32(text);
  if (characters.size() > kMaxTypedCharacters) {
    post_phone_log(phone.log_limit, events_,
                   "input refused: a text of " + std::to_string(characters.size()) + " characters, more than " +
                       std::to_string(kMaxTypedCharacters));
    return;
  }
  Keyboard& keyboard = *tools_.keyboard;
  if (backspace > 0) {
    // Must come before the new characters are remembered, because it cuts units from the end of
    // sent_text. The presses can differ from `backspace`: a unit that never reached the PC needs
    // none.
    const auto deletion = phone.delete_sent(backspace, keyboard.backspace_rule());
    auto deleted = press_backspaces(keyboard, deletion.presses, tools_.sleep, cancelled);
    if (!deleted) failures.add(deleted.error());
    subtract_typed_units(backspace);
    for (char32_t c : deletion.retype) {
      // After a failed or cancelled deletion the old text may still be there, and retyping would
      // add to it.
      if (!deleted || (cancelled && cancelled())) break;
      if (auto typed = keyboard.type_character(c); !typed) failures.add(typed.error());
    }
  }
  if (characters.empty()) return;
  post(app_event::InputReceived{text, backspace});

  // Lets the keyboard prepare every character of the message at once.
  keyboard.expect_text(characters);
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const char32_t c = characters[i];
    // An empty std::function throws when called, hence the test before the call.
    if (cancelled && cancelled()) {
      // The phone holds the rest, the PC does not.
      phone.remember_sent(std::u32string_view(characters).substr(i), false);
      return;
    }
    // 1. A punctuation mark right after a line break or a rule is dropped.
    if (auto pending = std::exchange(phone.pending_suppression, std::nullopt);
        pending && pending->find(c) != std::u32string::npos) {
      // The phone still shows the mark, so it is remembered as not on the PC and a later Backspace
      // over it costs no press. The exchange above used up the suppression, so only one character
      // is ever tested against it.
      phone.remember_sent(c, false);
      continue;
    }
    phone.remember_sent(c, true);
    // 2. A line break is the Enter key.
    if (c == U'\n' || c == U'\r') {
      if (auto pressed = keyboard.tap_key(vk::kReturn, kEnterContext); !pressed) failures.add(pressed.error());
      // Reset clears pending_suppression, so the new one is set after it. It also empties the
      // recent text, so no trigger spans a line break.
      reset(phone);
      phone.pending_suppression = snapshot()->suppressed_chars;
      continue;
    }
    // 3-4. Typing.
    if (auto typed = keyboard.type_character(c); !typed) failures.add(typed.error());
    {
      std::lock_guard lock(typed_units_mutex_);
      typed_units_ += utf16_units(c);
      locked_ = false;
      lock_touched_ = true;
    }
    // 5. The recent text, for the rules.
    auto& recent = phone.recent_text;
    recent.push_back(c);
    if (recent.size() > kRecentTextLimit) recent.erase(0, recent.size() - kRecentTextLimit);
    // 6. Shortcut rules, longest trigger first.
    const auto settings = snapshot();
    if (settings->shortcut_rules.empty()) continue;
    // Rebuilt from the recent text for each character. Comparing UTF-8 bytes is enough, as a valid
    // trigger cannot match from the middle of a character.
    const auto lowered = to_lower_full(to_utf8(recent));
    // Points into `settings`, which stays held until the rule's action is done, even if the
    // settings are replaced meanwhile.
    const PreparedShortcutRule* matched = nullptr;
    for (const auto& rule : settings->shortcut_rules) {
      if (lowered.ends_with(rule.lowered_trigger)) {
        matched = &rule;
        break;
      }
    }
    if (!matched) continue;
    // 7. The rule's action.
    recent.clear();
    // Units of the trigger to take back, at most what the shared counter holds; another phone's
    // Enter may have zeroed it. A one-emoji trigger has 2 units: with 2 or more counted, k is 2
    // and one press follows, with 0 counted none does.
    std::uint64_t k = 0;
    {
      std::lock_guard lock(typed_units_mutex_);
      k = std::min<std::uint64_t>(matched->trigger_units, typed_units_);
      typed_units_ -= k;
    }
    if (k > 0) {
      // The trigger's own characters are on screen: whole characters go.
      const std::uint64_t presses = k == matched->trigger_units ? matched->trigger_scalars : k;
      if (auto deleted = press_backspaces(keyboard, presses, tools_.sleep, cancelled); !deleted) {
        failures.add(deleted.error());
      }
      // The phone still holds the trigger, so its later Backspaces over it must not delete other
      // text on the PC.
      phone.forget_on_pc(static_cast<std::size_t>(presses));
    }
    if (auto sent = send_key_chord(keyboard, matched->chord); !sent) failures.add(sent.error());
    reset(phone);
    // Set after reset, which would clear it.
    if (matched->suppress_punctuation) phone.pending_suppression = settings->suppressed_chars;
  }
}

void InputEngine::shortcut_pad(std::uint64_t index, Failures& failures) {
  const auto settings = snapshot();
  const auto& config = settings->config;
  if (!config.shortcut_pad_enabled) return;
  // A size of 0 counts as 1. The index must fit both the grid and the slot list: with 2 rows of 5,
  // index 10 is ignored even if 20 slots are stored.
  const std::uint64_t rows = config.shortcut_pad_rows == 0 ? 1 : config.shortcut_pad_rows;
  const std::uint64_t cols = config.shortcut_pad_cols == 0 ? 1 : config.shortcut_pad_cols;
  if (index >= rows * cols || index >= config.shortcut_pad_slots.size()) return;
  const auto& slot = config.shortcut_pad_slots[index];
  if (slot.type() == SlotType::System) {
    const auto action = slot.action();
    if (!action || !tools_.power) return;
    const auto power = *action == SystemAction::Restart ? PowerAction::Restart : PowerAction::Shutdown;
    if (auto done = tools_.power->power_action(power); !done) post(app_event::ErrorLine{done.error().full_text()});
    return;
  }
  const auto chord = trim(slot.shortcut);
  if (chord.empty()) return;
  if (auto sent = send_key_chord(*tools_.keyboard, chord); !sent) failures.add(sent.error());
}

void InputEngine::handle_client_text(PhoneInput& phone, std::string_view frame,
                                     const std::function<bool()>& cancelled) {
  post_dropped_phone_logs(phone.log_limit, events_);
  auto message = parse_client_message(frame);
  if (!message) {
    // A bad frame is reported through the phone's log limit, so a stream of them is held to the
    // same allowance as its log lines.
    post_phone_log(phone.log_limit, events_, "JSON parse error: " + message.error().full_text());
    return;
  }
  Failures failures(*this);
  switch (message->kind) {
    case ClientMessage::Kind::Input:
      if (!tools_.keyboard) return;
      input(phone, message->text, message->backspace, cancelled, failures);
      // Runs however input() returned. A frame "a\n" unlocks and locks again, so if the indicator
      // already showed locked, nothing is posted.
      publish_lock();
      return;
    case ClientMessage::Kind::Reset:
      reset(phone);
      // The phone's box is empty now.
      phone.clear_sent();
      publish_lock();
      return;
    case ClientMessage::Kind::Log: {
      // The page's own per-change trace is noise on the PC.
      const auto trimmed = trim(message->message);
      if (trimmed.empty() || trimmed.starts_with("Debounced(")) return;
      post_phone_log(phone.log_limit, events_, message->message);
      return;
    }
    case ClientMessage::Kind::ShortcutPad:
      if (tools_.keyboard) shortcut_pad(message->index, failures);
      return;
    case ClientMessage::Kind::Other: return;
  }
}

}  // namespace quillbox
