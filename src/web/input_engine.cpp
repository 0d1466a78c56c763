/*
 * Turns each text frame from a phone into key presses on the PC. A parsed frame is dispatched by
 * kind; an input frame first deletes, then takes its text one character at a time through
 * suppression, Enter, typing and shortcut matching. Recent text, pending suppression and sent text
 * are kept per connection, while the typed-unit counter is shared by all connections. Each has its
 * own mutex, released between steps, so the sequence relies on frames being handled one after
 * another.
 */
#include "web/input_engine.hpp"

#include <algorithm>

#include <poll.h>

#include "core/text.hpp"
#include "web/protocol.hpp"

namespace quillbox {
namespace {

// Counted in code points; a shortcut trigger has to fit in this window to match.
constexpr std::size_t kRecentTextLimit = 32;
// Enough for any Backspace run a phone sends in practice; older text counts
// one press per UTF-16 unit.
constexpr std::size_t kSentTextLimit = 4096;

// Backspace counts and typed_units are in UTF-16 units: 'a' is 1, U+1F600 is 2.
std::size_t utf16_units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (auto c = next_scalar(text, pos)) out.push_back(*c);
  return out;
}

std::string to_utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

void post_error(ServiceState& state, const Error& error) { state.post(app_event::ErrorLine{error.full_text()}); }

// Presses Backspace for the last `units` UTF-16 units of what this phone
// sent. A character beyond U+FFFF is one Backspace on the PC, so it takes
// one press for its two units; text older than what is kept counts one
// press per unit.
Result<void> delete_units(ServiceState& state, std::uint64_t connection, std::uint64_t units) {
  // With "a" and U+1F600 sent, 2 units give one press, 3 give two, and 5 give four: two for the
  // characters and two for the units left over.
  std::uint64_t presses = 0;
  {
    std::lock_guard lock(state.input.sent_text_mutex);
    auto& sent = state.input.sent_text[connection];
    std::uint64_t left = units;
    while (left > 0 && !sent.empty()) {
      // The min stops the unsigned count from wrapping when one remaining unit meets a two-unit
      // character; that character then goes whole.
      left -= std::min<std::uint64_t>(left, utf16_units(sent.back()));
      sent.pop_back();
      ++presses;
    }
    presses += left;
  }
  return press_backspaces(*state.keyboard, presses, state.sleep,
                          [&state, connection] { return state.frame_cancelled(connection); });
}

// Trims from the front, because delete_units consumes from the back and needs the newest text.
void remember_sent(ServiceState& state, std::uint64_t connection, const std::u32string& text) {
  std::lock_guard lock(state.input.sent_text_mutex);
  auto& sent = state.input.sent_text[connection];
  sent += text;
  if (sent.size() > kSentTextLimit) sent.erase(0, sent.size() - kSentTextLimit);
}

// Clamped at zero, since the counter is unsigned: 3 typed units minus 5 leaves 0.
void subtract_typed_units(ServiceState& state, std::uint64_t units) {
  std::lock_guard lock(state.input.typed_units_mutex);
  state.input.typed_units -= std::min(state.input.typed_units, units);
}

// Replaces any set still pending. It lasts for one character: input() erases it at the next one,
// whether or not that one matches.
void arm_suppression(ServiceState& state, std::uint64_t connection, std::u32string chars) {
  std::lock_guard lock(state.input.pending_suppression_mutex);
  state.input.pending_suppression[connection] = std::move(chars);
}

void input(ServiceState& state, std::uint64_t connection, const std::string& text, std::uint64_t backspace) {
  if (backspace > 0) {
    // Deletion comes before typing, so a frame can replace text: backspace 3 with "the" removes
    // three units, then types the word. A failed deletion is reported and the text is still typed.
    if (auto deleted = delete_units(state, connection, backspace); !deleted) post_error(state, deleted.error());
    subtract_typed_units(state, backspace);
  }
  if (text.empty()) return;
  state.post(app_event::InputReceived{text, backspace});

  const auto characters = to_u32(text);
  // Recorded whole before typing, including characters dropped or turned into Enter below, because
  // later Backspace counts refer to what the phone sent.
  remember_sent(state, connection, characters);
  // Lets the keyboard prepare every character of the message at once.
  state.keyboard->expect_text(characters);
  for (char32_t c : characters) {
    // A phone that hung up, or a stopping service, ends a long message.
    if (state.frame_cancelled(connection)) return;
    // 1. A punctuation mark right after a line break or a rule is dropped.
    {
      std::lock_guard lock(state.input.pending_suppression_mutex);
      auto it = state.input.pending_suppression.find(connection);
      if (it != state.input.pending_suppression.end()) {
        // With "," in the set, ",a" types only "a", but "a," types both because "a" has already
        // used up the entry. A dropped character reaches neither typed_units nor the recent text.
        const bool suppressed = it->second.find(c) != std::u32string::npos;
        state.input.pending_suppression.erase(it);
        if (suppressed) continue;
      }
    }
    // 2. A line break is the Enter key.
    if (c == U'\n' || c == U'\r') {
      if (auto pressed = state.keyboard->tap_key(vk::Return, kEnterContext); !pressed) {
        post_error(state, pressed.error());
      }
      reset_input_state(state, connection);
      // Must follow the reset, which erases pending suppression.
      arm_suppression(state, connection, state.snapshot()->suppressed_chars);
      continue;
    }
    // 3-4. Typing.
    if (auto typed = state.keyboard->type_character(c); !typed) post_error(state, typed.error());
    {
      std::lock_guard lock(state.input.typed_units_mutex);
      // This count limits how many characters a matching rule may delete in step 7.
      state.input.typed_units += utf16_units(c);
      state.post(app_event::ProtectionLockChanged{false});
    }
    // 5. The recent text, for the rules.
    std::u32string recent;
    {
      std::lock_guard lock(state.input.recent_text_mutex);
      auto& entry = state.input.recent_text[connection];
      entry.push_back(c);
      if (entry.size() > kRecentTextLimit) entry.erase(0, entry.size() - kRecentTextLimit);
      // Copied so that matching runs without holding the lock.
      recent = entry;
    }
    // 6. Shortcut rules, longest trigger first.
    const auto settings = state.snapshot();
    if (settings->shortcut_rules.empty()) continue;
    const auto lowered = to_lower_full(to_utf8(recent));
    // Points into settings, which therefore has to stay alive until the action is finished.
    const PreparedShortcutRule* matched = nullptr;
    for (const auto& rule : settings->shortcut_rules) {
      // Both sides are lowercased, so case is ignored. The rules are sorted longest first, so
      // after "cab" a rule for "cab" wins over one for "ab".
      if (lowered.ends_with(rule.lowered_trigger)) {
        matched = &rule;
        break;
      }
    }
    if (!matched) continue;
    // 7. The rule's action.
    {
      std::lock_guard lock(state.input.recent_text_mutex);
      state.input.recent_text[connection].clear();
    }
    std::uint64_t k = 0;
    {
      std::lock_guard lock(state.input.typed_units_mutex);
      // Takes no more than is still counted as typed: a trigger of 4 units with a count of 3 gives
      // 3.
      k = std::min<std::uint64_t>(matched->trigger_units, state.input.typed_units);
      state.input.typed_units -= k;
    }
    // A full trigger of U+1F600 and "a" has 3 units but 2 characters, so it takes two presses. A
    // partial count is pressed unit by unit.
    if (k > 0) {
      // The trigger's own characters are on screen: whole characters go.
      std::uint64_t presses = k == matched->trigger_units ? matched->trigger_scalars : k;
      if (auto deleted = press_backspaces(*state.keyboard, presses, state.sleep,
                                          [&state, connection] { return state.frame_cancelled(connection); });
          !deleted) {
        post_error(state, deleted.error());
      }
    }
    if (auto sent = send_key_chord(*state.keyboard, matched->chord); !sent) post_error(state, sent.error());
    // The chord may have changed what is on screen, so counting and matching start afresh;
    // suppression is armed afterwards because the reset would clear it.
    reset_input_state(state, connection);
    if (matched->suppress_punctuation) arm_suppression(state, connection, settings->suppressed_chars);
  }
}

void shortcut_pad(ServiceState& state, std::uint64_t index) {
  const auto settings = state.snapshot();
  const auto& config = settings->config;
  if (!config.shortcut_pad_enabled) return;
  // A zero dimension counts as 1, so the grid has at least one slot.
  const std::uint64_t rows = config.shortcut_pad_rows == 0 ? 1 : config.shortcut_pad_rows;
  const std::uint64_t cols = config.shortcut_pad_cols == 0 ? 1 : config.shortcut_pad_cols;
  // The index comes from the phone and must fit both the grid and the stored slots: a 3 by 4 grid
  // rejects 12 even if more slots are stored.
  if (index >= rows * cols || index >= config.shortcut_pad_slots.size()) return;
  const auto& slot = config.shortcut_pad_slots[index];
  if (slot.slot_type == "System") {
    // Case and surrounding spaces don't matter, so " Restart " works; an unknown action does
    // nothing.
    const auto action = ascii_lower(trim(slot.system_action));
    std::optional<PowerAction> power;
    if (action == "restart") power = PowerAction::Restart;
    if (action == "shutdown") power = PowerAction::Shutdown;
    if (!power || !state.power) return;
    if (auto done = state.power->power_action(*power); !done) state.post(app_event::ErrorLine{done.error().message()});
    return;
  }
  const auto chord = trim(slot.shortcut);
  if (chord.empty()) return;
  if (auto sent = send_key_chord(*state.keyboard, chord); !sent) post_error(state, sent.error());
}

}  // namespace

RunSettings::RunSettings(AppConfig settings) : config(std::move(settings)) {
  // Kept as code points so that input() can look up one character directly.
  suppressed_chars = to_u32(config.global_suppressed_chars);
  for (const auto& rule : config.rules) {
    // A rule without a trigger would fire after every character.
    if (!rule.is_enabled || rule.type != ReplacementType::Shortcut || rule.trigger.empty()) continue;
    // The counts come from the trigger as written, not its lowercase form, whose length can
    // differ; they decide how much is deleted.
    shortcut_rules.push_back(PreparedShortcutRule{to_lower_full(rule.trigger), count_utf16_units(rule.trigger),
                                                  count_scalars(rule.trigger), rule.replacement,
                                                  rule.suppress_punctuation});
  }
  // The stable sort keeps the configured order among triggers of equal length, so the earlier rule
  // is tried first.
  std::stable_sort(shortcut_rules.begin(), shortcut_rules.end(),
                   [](const auto& a, const auto& b) { return a.trigger_units > b.trigger_units; });
}

// The locks are taken one after another, never nested, so no lock order is needed. typed_units
// stays, as it belongs to no single connection.
void InputEngineState::forget_connection(std::uint64_t connection) {
  {
    std::lock_guard lock(recent_text_mutex);
    recent_text.erase(connection);
  }
  {
    std::lock_guard lock(pending_suppression_mutex);
    pending_suppression.erase(connection);
  }
  std::lock_guard lock(sent_text_mutex);
  sent_text.erase(connection);
}

void ServiceState::register_connection(std::uint64_t connection, int socket) {
  std::lock_guard lock(sockets_mutex_);
  // Only the descriptor number is stored; ownership stays with the caller.
  sockets_[connection] = socket;
}

void ServiceState::unregister_connection(std::uint64_t connection) {
  std::lock_guard lock(sockets_mutex_);
  sockets_.erase(connection);
}

bool ServiceState::frame_cancelled(std::uint64_t connection) const {
  if (stopping.load(std::memory_order_relaxed)) return true;
  int socket = -1;
  {
    std::lock_guard lock(sockets_mutex_);
    auto it = sockets_.find(connection);
    // An unregistered connection counts as still live, so its frame carries on.
    if (it == sockets_.end()) return false;
    socket = it->second;
  }
  // The phone's side of the connection has closed: nothing waits for the rest.
  pollfd probe{socket, POLLRDHUP, 0};
  // The zero timeout makes this an instant check, cheap enough for every character. A failing poll
  // returns -1 and doesn't count as a hang-up.
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Takes these mutexes itself, so the caller must hold none of them. It leaves sent_text alone,
// because after Enter or a shortcut the phone can still delete text it sent earlier.
void reset_input_state(ServiceState& state, std::uint64_t connection) {
  {
    std::lock_guard lock(state.input.typed_units_mutex);
    state.input.typed_units = 0;
  }
  {
    std::lock_guard lock(state.input.recent_text_mutex);
    state.input.recent_text.erase(connection);
  }
  {
    std::lock_guard lock(state.input.pending_suppression_mutex);
    state.input.pending_suppression.erase(connection);
  }
  state.post(app_event::ProtectionLockChanged{true});
}

void handle_client_text(ServiceState& state, std::uint64_t connection, std::string_view frame) {
  auto message = parse_client_message(frame);
  if (!message) {
    state.post(app_event::LogLine{"JSON parse error: " + message.error().full_text()});
    return;
  }
  switch (message->kind) {
    case ClientMessage::Kind::Input:
      // input() and shortcut_pad() use the keyboard without a null check, so it's tested before
      // each call.
      if (state.keyboard) input(state, connection, message->text, message->backspace);
      return;
    case ClientMessage::Kind::Reset: {
      reset_input_state(state, connection);
      // The phone's box is empty now.
      std::lock_guard lock(state.input.sent_text_mutex);
      state.input.sent_text.erase(connection);
      return;
    }
    case ClientMessage::Kind::Log: {
      // The page's own per-change trace is noise on the PC.
      const auto trimmed = trim(message->message);
      // Trimming serves only this test; the message is logged as received.
      if (trimmed.empty() || trimmed.starts_with("Debounced(")) return;
      state.post(app_event::LogLine{message->message});
      return;
    }
    case ClientMessage::Kind::ShortcutPad:
      if (state.keyboard) shortcut_pad(state, message->index);
      return;
    case ClientMessage::Kind::Other: return;
  }
}

}  // namespace quillbox
