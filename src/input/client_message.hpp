#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace quillbox {

// A message from a phone, tagged by its "type" member.
struct ClientMessage {
  enum class Kind { Input, Reset, Log, ShortcutPad, Other };
  Kind kind = Kind::Other;
  std::string type;
  std::string text;             // input
  std::uint64_t backspace = 0;  // input: UTF-16 units to delete first
  std::string message;          // log
  std::uint64_t index = 0;      // shortcut_pad
};

// Reads one text frame strictly: an object with a string "type", the
// kind's fields of the right type, no member twice. Members a kind does not
// define are ignored; an unknown type is accepted.
Result<ClientMessage> parse_client_message(std::string_view frame);

}  // namespace quillbox
