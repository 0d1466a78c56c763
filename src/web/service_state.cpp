#include "web/service_state.hpp"

namespace quillbox {

ServiceState::ServiceState(std::uint64_t run, EventSender sender, AppConfig config, std::string key, InputTools tools)
    : run_id(run),
      events(sender),
      access_key(std::move(key)),
      input(std::move(sender), std::move(tools), std::move(config)) {}

void ServiceState::post(AppEvent event) const { events.send(std::move(event)); }

}  // namespace quillbox
