/*
 * Lets tests run code that presses keys or asks for power actions without touching a desktop, then
 * look up what was requested. The keyboard calls that send input turn their arguments into event
 * strings and pass through one private method, which appends them to a shared list or returns a
 * failure armed beforehand. The sleeper appends pauses to the same list, so keys and pauses can be
 * checked as one sequence. One mutex guards the keyboard's state; the power recorder has no lock.
 */
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "input/key_chord.hpp"
#include "platform/power.hpp"

namespace quillbox::testing {

// Records every keyboard call as the events it would insert, in the
// notation "down:11", "up:11" for keys (hex code) and "unit-down:D83D" /
// "unit-up:D83D" for UTF-16 units of typed characters; pauses are
// recorded as "pause:5".
class RecordingKeyboard : public Keyboard {
 public:
  struct Call {
    std::string context;
    std::vector<std::string> events;
  };

  Result<void> tap_key(VirtualKey key, std::string_view context) override {
    return record(context, {key_event("down", key), key_event("up", key)});
  }

  Result<void> send_keys(const std::vector<VirtualKey>& keys, std::string_view context) override {
    std::vector<std::string> events;
    for (auto key : keys) events.push_back(key_event("down", key));
    // Keys go up in the reverse of the order they went down: {A, B} gives down A, down B, up B, up
    // A.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) events.push_back(key_event("up", *it));
    return record(context, std::move(events));
  }

  Result<void> type_character(char32_t c) override {
    std::vector<std::string> events;
    std::vector<unsigned> units;
    if (c > 0xFFFF) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and
      // whose lower ten bits 0x200 give DE00.
      units = {0xD800u + ((c - 0x10000) >> 10), 0xDC00u + ((c - 0x10000) & 0x3FF)};
    } else {
      units = {static_cast<unsigned>(c)};
    }
    for (unsigned unit : units) {
      events.push_back("unit-down:" + hex(unit));
      events.push_back("unit-up:" + hex(unit));
    }
    auto recorded = record(kTextContext, std::move(events));
    // A failed call leaves typed_ unchanged. record() has released the mutex by now, so locking
    // again cannot deadlock.
    if (recorded) {
      std::lock_guard lock(mutex_);
      typed_.push_back(c);
    }
    return recorded;
  }

  BackspaceRule backspace_rule() override {
    std::lock_guard lock(mutex_);
    return rule_;
  }
  // The rule of the window that has the focus from now on.
  void set_backspace_rule(BackspaceRule rule) {
    std::lock_guard lock(mutex_);
    rule_ = rule;
  }

  Sleeper sleeper() {
    // Returns at once instead of sleeping. The lambda holds `this`, so the recorder must outlive
    // it.
    return [this](std::chrono::milliseconds pause) {
      std::lock_guard lock(mutex_);
      calls_.push_back({"pause", {"pause:" + std::to_string(pause.count())}});
    };
  }

  // The next call with this context fails.
  void fail_next(std::string_view context) {
    // Stays armed until a matching call comes; arming again replaces the earlier context.
    std::lock_guard lock(mutex_);
    fail_context_ = std::string(context);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Every event of every call, pauses included, in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    // calls() takes the lock and returns a copy, so this method must not hold the mutex itself.
    for (const auto& call : calls()) out.insert(out.end(), call.events.begin(), call.events.end());
    return out;
  }
  std::u32string typed() const {
    std::lock_guard lock(mutex_);
    return typed_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    // An armed failure and the backspace rule survive this.
    calls_.clear();
    typed_.clear();
  }

  static std::string hex(unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02X", value);
    return buffer;
  }
  static std::string key_event(const char* kind, VirtualKey key) { return std::string(kind) + ":" + hex(key); }

 private:
  Result<void> record(std::string_view context, std::vector<std::string> events) {
    std::lock_guard lock(mutex_);
    if (fail_context_ && *fail_context_ == context) {
      // One failure per arming, and the failed call leaves no events behind.
      fail_context_.reset();
      return synthesis_error(context, "X11 error BadValue");
    }
    calls_.push_back({std::string(context), std::move(events)});
    return success();
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::u32string typed_;
  std::optional<std::string> fail_context_;
  BackspaceRule rule_ = BackspaceRule::Gtk;
};

class RecordingPower : public PowerControl {
 public:
  Result<void> power_action(PowerAction action) override {
    // The action is recorded even when the call then fails.
    actions.push_back(action);
    if (fail) return Error("failed to enable shutdown privilege");
    return success();
  }
  std::vector<PowerAction> actions;
  bool fail = false;
};

}  // namespace quillbox::testing
