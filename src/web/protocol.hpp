#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "input/client_message.hpp"
#include "web/service_state.hpp"

namespace quillbox {

// Serialized server messages.
std::string rules_update_message(const Json& rules);
std::string config_update_message(const Json& config);

// Sends the run's current rules, then its runtime config, to every phone.
void broadcast_settings(ServiceState& state);

}  // namespace quillbox
