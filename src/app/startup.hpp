#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "i18n/language.hpp"
#include "update/replacement.hpp"

namespace quillbox {

// What the command line asks for.
enum class ProgramMode { desktop, update_helper, help, version };

struct CommandLine {
  ProgramMode mode = ProgramMode::desktop;
  std::string note;  // said on stderr before the start, such as "ignoring the argument --x ..."
};

// Reads the arguments after the program name. None: the desktop program.
// Otherwise the first one decides: the update-helper switch selects that
// mode (parse_update_helper_arguments checks the rest); --help (or -h) and
// --version print and end, whatever follows; anything else starts the
// desktop program, the arguments ignored, with a note that says so.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

// What --help prints: how to run the program and its options, one a line.
std::string usage_text();

// What --version prints: "Quillbox " and the running program's version.
std::string version_text();

struct UpdateHelperArguments {
  std::string target;
  std::string source;
};

// Whether the arguments after the program name select the update-helper
// mode: the first one is exactly the switch.
bool is_update_helper_mode(const std::vector<std::string>& arguments);

// Whether the update-helper mode may replace its target: only a portable
// program replaces a portable one. The installed program and the file it
// runs from belong to the package manager, so the helper refuses when it
// is the installed program (`running`) or would replace it (`target`).
Result<void> update_helper_permitted(ProgramForm running, ProgramForm target);

// The target and source paths of the update-helper mode, or the error that
// ends it: "missing update target exe path", "missing update source exe
// path" or "unexpected update helper arguments".
Result<UpdateHelperArguments> parse_update_helper_arguments(const std::vector<std::string>& arguments);

// Asks `still_running` up to `tries` times, pausing with `wait` between
// asks, until it says the other instance has ended; an ask that fails
// counts as ended. Returns whether it ended in time.
bool wait_for_other_instance_to_end(const std::function<Result<bool>()>& still_running,
                                    const std::function<void(std::chrono::milliseconds)>& wait, int tries,
                                    std::chrono::milliseconds pause);

// The startup-failure message box: the title and the body (the language's
// prefix, the outermost message, a blank line and the advice line).
std::string startup_failure_title(UiLanguage language);
std::string startup_failure_body(UiLanguage language, std::string_view message);

}  // namespace quillbox
