/*
 * Builds the update settings of the running program from build constants and real system services.
 * The clock, the pause, the process start and the path lookups are stored as callables, so the
 * update code reaches the system through the settings and can be given substitutes.
 */
#include "update/update_settings.hpp"

#include <thread>

#include "build_info/build_info.hpp"
#include "build_info/program_version.hpp"
#include "core/paths.hpp"
#include "platform/process_start.hpp"
#include "platform/system_paths.hpp"

namespace quillbox {

UpdateSettings compiled_update_settings() {
  UpdateSettings settings;
  settings.manifest_url = build_info::kUpdateBaseUrl;
  settings.fallback_manifest_url = build_info::kUpdateFallbackBaseUrl;
  settings.executable_url = build_info::kUpdateExeUrl;
  settings.fallback_executable_url = build_info::kUpdateFallbackExeUrl;
  settings.public_key_pem = build_info::kUpdatePublicKey;
  settings.user_agent = "Quillbox/" + std::string(build_info::program_version());
  settings.trust = system_trust_anchors();
  settings.package_managed = current_program_form() == ProgramForm::installed;
  // Looked up on each call rather than once here, so a failed lookup surfaces where the path is
  // needed.
  settings.executable = [] { return executable_path(); };
  settings.data_root = [] { return user_data_root(); };
  settings.now = [] { return std::chrono::system_clock::now(); };
  settings.wait = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  settings.start_process = [](const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    return start_detached_process(program, arguments);
  };
  return settings;
}

}  // namespace quillbox
