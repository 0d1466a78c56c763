#pragma once

#include <cstdint>
#include <string_view>

#include "web/service_state.hpp"

namespace quillbox {

// Carries out one frame of a phone on the PC: Backspaces and typing, line
// breaks as Enter, Shortcut rules, punctuation suppression, the phone's log
// lines and shortcut pad buttons. Every failure becomes an event.
void handle_client_text(ServiceState& state, std::uint64_t connection, std::string_view frame);

// Forgets what the engine typed: for every phone the typed-units counter,
// for this phone its recent text and pending suppression.
void reset_input_state(ServiceState& state, std::uint64_t connection);

}  // namespace quillbox
