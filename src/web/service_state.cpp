#include "web/service_state.hpp"

namespace quillbox {

ServiceState::ServiceState(std::uint64_t run, EventSender sender, AppConfig config, std::string key, InputTools tools,
                           std::optional<std::filesystem::path> page_override_dir)
    : run_id(run),
      events(sender),
      access_key(std::move(key)),
      phone_page(std::move(page_override_dir),
                 [sender](const std::string& line) { sender.send(app_event::ErrorLine{line}); }),
      input(std::move(sender), std::move(tools), std::move(config)) {}

void ServiceState::post(AppEvent event) const { events.send(std::move(event)); }

}  // namespace quillbox
