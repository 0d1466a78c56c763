/*
 * Turns one text frame from a phone into a ClientMessage or an Error. The frame is parsed as JSON,
 * its "type" selects the kind, and two lambdas read the fields of that kind; the first failure
 * ends the work and becomes the result.
 */
#include "input/client_message.hpp"

namespace quillbox {

Result<ClientMessage> parse_client_message(std::string_view frame) {
  auto parsed = parse_json(frame);
  if (!parsed) return std::move(parsed).take_error();
  const Json& value = *parsed;
  if (!value.is_object()) {
    return Error("invalid message: found " + std::string(json_type_name(value)) + ", expected an object");
  }
  const auto type = value.find("type");
  if (type == value.end()) return Error("missing field type");
  auto type_text = read_string(*type, "type");
  if (!type_text) return std::move(type_text).take_error();

  ClientMessage message;
  message.type = std::move(type_text).value();
  // An absent field is no error and keeps its default, so {"type":"input"} gives empty text and
  // backspace 0; a field of the wrong type fails.
  auto read_text_field = [&](const char* key, std::string& out) -> Result<void> {
    auto it = value.find(key);
    if (it == value.end()) return success();
    auto text = read_string(*it, key);
    if (!text) return std::move(text).take_error();
    out = std::move(text).value();
    return success();
  };
  auto read_count_field = [&](const char* key, std::uint64_t& out) -> Result<void> {
    auto it = value.find(key);
    if (it == value.end()) return success();
    auto number = read_u64(*it, key);
    if (!number) return std::move(number).take_error();
    out = number.value();
    return success();
  };

  // Starts as success so that "reset" and unknown types, which read no fields, pass the check
  // below.
  Result<void> fields = success();
  if (message.type == "input") {
    message.kind = ClientMessage::Kind::Input;
    fields = read_text_field("text", message.text);
    // Skipped after a failed text, so that the first error is kept.
    if (fields) fields = read_count_field("backspace", message.backspace);
  } else if (message.type == "reset") {
    message.kind = ClientMessage::Kind::Reset;
  } else if (message.type == "log") {
    message.kind = ClientMessage::Kind::Log;
    fields = read_text_field("message", message.message);
  } else if (message.type == "shortcut_pad") {
    message.kind = ClientMessage::Kind::ShortcutPad;
    fields = read_count_field("index", message.index);
  }
  if (!fields) return std::move(fields).take_error();
  return message;
}

}  // namespace quillbox
