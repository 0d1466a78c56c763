/*
 * Reads a page's JSON message into a command name and a payload, and maps names to PageCommand
 * values and back. The name table and the enum come from the same macro list, so a command's value
 * is also its index in the table. Parsing does not check that the name is known;
 * page_command_from_name() tells that afterwards.
 */
#include "desktop/page_protocol.hpp"

#include <array>

namespace quillbox {

namespace {

constexpr std::array<std::string_view, kPageCommandCount> kPageCommandNames{
#define QUILLBOX_PAGE_COMMAND_NAME(value, name) name,
    QUILLBOX_PAGE_COMMANDS(QUILLBOX_PAGE_COMMAND_NAME)
#undef QUILLBOX_PAGE_COMMAND_NAME
};

}  // namespace

Result<IpcEnvelope> parse_ipc_envelope(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return parsed.error();
  const Json& value = parsed.value();
  IpcEnvelope envelope{{}, Json(nullptr)};
  if (value.is_object()) {
    const auto cmd = value.find("cmd");
    if (cmd == value.end()) return Error("missing field `cmd`");
    if (!cmd->is_string()) return Error("invalid type for `cmd`: expected a string");
    envelope.cmd = cmd->get<std::string>();
    // A payload of any JSON type is accepted, so handlers must check its type themselves.
    if (const auto payload = value.find("payload"); payload != value.end()) envelope.payload = *payload;
    return envelope;
  }
  if (value.is_array()) {
    // ["exit"] gives "exit" with a null payload; ["exit", {}, 1] is refused.
    if (value.empty() || value.size() > 2) return Error("expected an array of one or two elements");
    if (!value[0].is_string()) return Error("invalid type for `cmd`: expected a string");
    envelope.cmd = value[0].get<std::string>();
    if (value.size() == 2) envelope.payload = value[1];
    return envelope;
  }
  return Error("expected an object or an array");
}

std::string_view page_command_name(PageCommand command) { return kPageCommandNames[static_cast<std::size_t>(command)]; }

std::optional<PageCommand> page_command_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPageCommandNames.size(); ++i) {
    if (kPageCommandNames[i] == name) return static_cast<PageCommand>(i);
  }
  return std::nullopt;
}

}  // namespace quillbox
