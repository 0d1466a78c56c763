#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/keyboard.hpp"

namespace quillbox {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// `count` Backspace presses, each its own call followed by a 5 ms pause;
// the first failure ends the presses, and so does `cancelled` returning true.
Result<void> press_backspaces(Keyboard& keyboard, std::uint64_t count, const Sleeper& sleep,
                              const std::function<bool()>& cancelled = {});

// The keys a chord text such as "Ctrl+S" names; pieces naming no key are
// skipped. Never fails.
std::vector<VirtualKey> parse_key_chord(std::string_view text);

// Presses the chord in one call; an empty chord sends nothing.
Result<void> send_key_chord(Keyboard& keyboard, std::string_view text);

}  // namespace quillbox
