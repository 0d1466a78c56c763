#include "app/startup.hpp"

#include "build_info/program_version.hpp"
#include "i18n/text_tables.hpp"

namespace quillbox {

bool is_update_helper_mode(const std::vector<std::string>& arguments) {
  return !arguments.empty() && arguments.front() == kApplyUpdateSwitch;
}

CommandLine parse_command_line(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return {ProgramMode::desktop, {}};
  if (is_update_helper_mode(arguments)) return {ProgramMode::update_helper, {}};
  const std::string& first = arguments.front();
  if (first == "--help" || first == "-h") return {ProgramMode::help, {}};
  if (first == "--version") return {ProgramMode::version, {}};
  // Anything else starts the program as if there were no argument; the
  // note says so, since a mistyped option is likely.
  return {ProgramMode::desktop, "ignoring the argument " + first + " (quillbox --help lists the options)"};
}

std::string usage_text() {
  return "Usage: quillbox [OPTION]\n"
         "Lets a phone type into this PC over the local network. Without an option it\n"
         "starts Quillbox, or brings the main window of the running one back.\n"
         "\n"
         "  -h, --help     print this help and exit\n"
         "      --version  print the version and exit\n"
         "Other arguments are ignored.\n";
}

std::string version_text() { return "Quillbox " + std::string(build_info::program_version()) + "\n"; }

Result<void> update_helper_permitted(ProgramForm running, ProgramForm target) {
  if (running == ProgramForm::installed || target == ProgramForm::installed) {
    return Error(std::string(kApplyUpdateSwitch) +
                 " refused: the installed Quillbox is updated by the package manager; a package-managed program "
                 "does not update itself");
  }
  return success();
}

Result<UpdateHelperArguments> parse_update_helper_arguments(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return Error("missing update target exe path");
  if (arguments.size() < 3) return Error("missing update source exe path");
  if (arguments.size() > 3) return Error("unexpected update helper arguments");
  return UpdateHelperArguments{arguments[1], arguments[2]};
}

bool wait_for_other_instance_to_end(const std::function<Result<bool>()>& still_running,
                                    const std::function<void(std::chrono::milliseconds)>& wait, int tries,
                                    std::chrono::milliseconds pause) {
  for (int attempt = 0; attempt < tries; ++attempt) {
    // The pause comes before each ask except the first, so 3 tries mean at most three asks and two
    // pauses. With zero tries nothing is asked and the result is false.
    if (attempt > 0) wait(pause);
    const auto running = still_running();
    if (!running || !running.value()) return true;
  }
  return false;
}

std::string startup_failure_title(UiLanguage language) {
  return std::string(lookup_text(language, "startupFailedTitle"));
}

std::string startup_failure_body(UiLanguage language, std::string_view message) {
  std::string body(startup_failed_prefix_text(language));
  body += message;
  body += "\n\n";
  body += startup_failed_advice_text(language);
  return body;
}

}  // namespace quillbox
