/*
 * Wraps rules and settings in JSON objects whose "type" names the message, and broadcasts both.
 */
#include "web/protocol.hpp"

#include "web/phone_page.hpp"

namespace quillbox {

std::string rules_update_message(const Json& rules) {
  Json message = Json::object();
  message["type"] = "rules_update";
  message["rules"] = rules;
  return to_compact_json(message);
}

std::string config_update_message(const Json& config) {
  Json message = Json::object();
  message["type"] = "config_update";
  message["config"] = config;
  return to_compact_json(message);
}

void broadcast_settings(ServiceState& state) {
  // One copy serves both messages, so they describe the same settings even if these change
  // meanwhile.
  const auto settings = state.settings();
  state.broadcast.send(rules_update_message(build_web_rules(settings)));
  state.broadcast.send(config_update_message(build_runtime_config(settings)));
}

}  // namespace quillbox
