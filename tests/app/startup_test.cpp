/*
 * Pins down the decisions made around program start: which mode the arguments select, whether an
 * update helper may run, how long it waits for the old program, and what a failed start tells the
 * user. Most tests walk a table of cases and stream the case into the failure message, so a broken
 * row can be found. The helper's path is covered in stages: the switch selects the mode, a
 * separate parser then checks the paths, and further functions decide on permission and waiting.
 * The wait takes its question and its pause as callbacks, so no test here really sleeps.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "build_info/build_info.hpp"
#include "update/version.hpp"

namespace quillbox {
namespace {

// The switch counts in first position only, with exact case and no attached value. Missing or
// surplus paths do not matter at this stage; parse_update_helper_arguments reports those.
TEST(ProcessMode, OnlyTheExactSwitchSelectsTheHelper) {
  struct Case {
    std::vector<std::string> arguments;
    bool helper;
  };
  const Case cases[] = {
      {{}, false},
      {{"--quillbox-apply-update"}, true},
      {{"--quillbox-apply-update", "a", "b"}, true},
      {{"--QUILLBOX-APPLY-UPDATE", "a", "b"}, false},
      {{"--quillbox-apply-update=a"}, false},
      {{"x", "--quillbox-apply-update"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_update_helper_mode(c.arguments), c.helper) << c.arguments.size();
}

// The first argument decides; every start path the program itself uses
// (the menu entry, the start-at-login entry, the restart after an update,
// the hand-over to the update helper) passes no argument or the helper's.
TEST(ProcessMode, CommandLineSelectsTheMode) {
  struct Case {
    std::vector<std::string> arguments;
    ProgramMode mode;
    std::string ignored;  // the argument the note names
  };
  // Later arguments are not looked at: "--help --bogus" is plain help without a note, while
  // "--bogus --help" starts the desktop and names --bogus. An unknown argument never stops the
  // program from starting.
  const Case cases[] = {
      {{}, ProgramMode::desktop, ""},
      {{"--quillbox-apply-update", "/t", "/s"}, ProgramMode::update_helper, ""},
      {{"--quillbox-apply-update"}, ProgramMode::update_helper, ""},
      {{"--help"}, ProgramMode::help, ""},
      {{"-h"}, ProgramMode::help, ""},
      {{"--help", "--bogus"}, ProgramMode::help, ""},
      {{"--version"}, ProgramMode::version, ""},
      {{"--version", "--help"}, ProgramMode::version, ""},
      {{"--bogus"}, ProgramMode::desktop, "--bogus"},
      {{"--bogus", "--help"}, ProgramMode::desktop, "--bogus"},
      {{"--HELP"}, ProgramMode::desktop, "--HELP"},
      {{"--help=all"}, ProgramMode::desktop, "--help=all"},
      {{"-V"}, ProgramMode::desktop, "-V"},
      {{"--"}, ProgramMode::desktop, "--"},
      {{"--display=:1"}, ProgramMode::desktop, "--display=:1"},
      {{"--QUILLBOX-APPLY-UPDATE", "/t", "/s"}, ProgramMode::desktop, "--QUILLBOX-APPLY-UPDATE"},
      {{"x", "--quillbox-apply-update"}, ProgramMode::desktop, "x"},
      {{"notes.txt"}, ProgramMode::desktop, "notes.txt"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& argument : c.arguments) shown += argument + " ";
    const auto command = parse_command_line(c.arguments);
    EXPECT_EQ(command.mode, c.mode) << shown;
    // An empty `ignored` means that no note may be given at all, not that the note names an empty
    // argument.
    if (c.ignored.empty()) {
      EXPECT_EQ(command.note, "") << shown;
    } else {
      EXPECT_EQ(command.note, "ignoring the argument " + c.ignored + " (quillbox --help lists the options)") << shown;
    }
  }
}

// Each option the usage names is one the command line takes, one a line.
TEST(ProcessMode, UsageNamesTheOptionsThatAreTaken) {
  const std::string usage = usage_text();
  EXPECT_TRUE(usage.starts_with("Usage: quillbox [OPTION]\n")) << usage;
  EXPECT_TRUE(usage.ends_with("\n")) << usage;
  // The leading newline and the trailing space in `line` tie the text to the start of a usage line
  // and to the whole option name, so "--helpful" would not match.
  const struct {
    const char* line;
    std::vector<std::string> options;
    ProgramMode mode;
  } lines[] = {
      {"\n  -h, --help ", {"-h", "--help"}, ProgramMode::help},
      {"\n      --version ", {"--version"}, ProgramMode::version},
  };
  for (const auto& line : lines) {
    EXPECT_NE(usage.find(line.line), std::string::npos) << line.line << " in\n" << usage;
    // Each spelling is parsed on its own, so the short and the long form must both lead to the
    // mode.
    for (const auto& option : line.options) EXPECT_EQ(parse_command_line({option}).mode, line.mode) << option;
  }
  EXPECT_EQ(usage.find("--quillbox-apply-update"), std::string::npos) << "the program's own mode is not for users";
  EXPECT_EQ(version_text(), "Quillbox " + std::string(build_info::kVersion) + "\n");
}

// Exactly two paths must follow the switch, target first and source second. One path is reported
// as a missing source, and three or four as unexpected arguments.
TEST(ProcessMode, HelperArgumentsAreChecked) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"--quillbox-apply-update"}, "missing update target exe path"},
      {{"--quillbox-apply-update", "/opt/q/quillbox"}, "missing update source exe path"},
      {{"--quillbox-apply-update", "/t", "/s", "/x"}, "unexpected update helper arguments"},
      {{"--quillbox-apply-update", "/t", "/s", "/x", "/y"}, "unexpected update helper arguments"},
      {{"--quillbox-apply-update", "/t", "/s"}, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_update_helper_arguments(c.arguments);
    if (c.error.empty()) {
      // ASSERT stops the test here, because value() on the next lines needs a successful result.
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(parsed.value().target, "/t");
      EXPECT_EQ(parsed.value().source, "/s");
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

// The installed program belongs to the package manager: the helper neither
// runs as it nor replaces it, whatever else the arguments say.
TEST(ProcessMode, OnlyAPortableProgramReplacesAPortableOne) {
  struct Case {
    ProgramForm running;
    ProgramForm target;
    bool permitted;
  };
  const Case cases[] = {
      {ProgramForm::portable, ProgramForm::portable, true},
      {ProgramForm::installed, ProgramForm::portable, false},
      {ProgramForm::portable, ProgramForm::installed, false},
      {ProgramForm::installed, ProgramForm::installed, false},
  };
  for (const auto& c : cases) {
    const auto decided = update_helper_permitted(c.running, c.target);
    // Must be an ASSERT: the lines below read the error, which exists only when the decision was a
    // refusal.
    ASSERT_EQ(decided.ok(), c.permitted) << static_cast<int>(c.running) << static_cast<int>(c.target);
    if (c.permitted) continue;
    const std::string message = decided.error().full_text();
    EXPECT_NE(message.find("--quillbox-apply-update refused"), std::string::npos) << message;
    EXPECT_NE(message.find("a package-managed program does not update itself"), std::string::npos) << message;
  }
}

// The helper waits for the old program to let go of the single instance.
TEST(ProcessMode, HelperWaitsForTheOldProgramToEnd) {
  struct Case {
    const char* name;
    std::vector<Result<bool>> answers;  // what each ask finds; later asks find the last
    int tries;
    bool ended;
    int asks;
  };
  // An answer of true means the other program still runs. "ends after three asks" hears true three
  // times and false on the fourth ask, so it succeeds with 4 asks. "never ends" uses up its 5
  // tries and gives false. A failed ask counts as ended: one true, then the error, makes 2 asks
  // and a result of true.
  const Case cases[] = {
      {"nobody runs", {false}, 80, true, 1},
      {"ends after three asks", {true, true, true, false}, 80, true, 4},
      {"never ends", {true}, 5, false, 5},
      {"the ask fails", {true, Error("socket refused")}, 80, true, 2},
  };
  for (const auto& c : cases) {
    int asks = 0;
    std::vector<std::chrono::milliseconds> pauses;
    const bool ended = wait_for_other_instance_to_end(
        [&]() -> Result<bool> {
          // The index stops at the last answer, so a short list can serve many asks: with one
          // answer, asks 0 to 4 all read index 0. The list must not be empty, or size() - 1 would
          // wrap round.
          const auto index = std::min<std::size_t>(asks++, c.answers.size() - 1);
          return c.answers[index];
        },
        [&](std::chrono::milliseconds pause) { pauses.push_back(pause); }, c.tries, std::chrono::milliseconds(500));
    EXPECT_EQ(ended, c.ended) << c.name;
    EXPECT_EQ(asks, c.asks) << c.name;
    // Pauses fall between asks, with none after the last: 5 asks make 4 pauses and a single ask
    // makes none. Every row expects at least one ask, so the subtraction stays at zero or above.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.asks - 1, std::chrono::milliseconds(500))) << c.name;
  }
}

TEST(StartupFailure, BodyIsPrefixMessageBlankLineAdvice) {
  EXPECT_EQ(startup_failure_title(UiLanguage::EnUs), "Quillbox startup failed");
  EXPECT_EQ(startup_failure_body(UiLanguage::EnUs, "failed to create main WebView"),
            "The program failed to start: failed to create main WebView\n\nIf the error mentions WebKitGTK, install "
            "the WebKitGTK runtime (libwebkit2gtk-4.1-0) and try again.");
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(startup_failure_body(UiLanguage::FrFr, "x").rfind("Le programme n'a pas pu démarrer : x\n\n", 0), 0u);
  // Every language has its own prefix and an advice line naming the runtime.
  for (auto language : kAllLanguages) {
    // The marker MSG must stand before the first blank line and the runtime's name after it, so a
    // translation with the two parts swapped fails.
    const auto body = startup_failure_body(language, "MSG");
    const auto blank = body.find("\n\n");
    ASSERT_NE(blank, std::string::npos);
    EXPECT_NE(body.substr(0, blank).find("MSG"), std::string::npos);
    // The search starts at the blank line, so a mention of WebKitGTK in the prefix would not count
    // as advice.
    EXPECT_NE(body.find("WebKitGTK", blank), std::string::npos) << static_cast<int>(language);
    EXPECT_FALSE(startup_failure_title(language).empty());
  }
}

// The answers depend on the version built in: 1.33.0 must not be newer and 1.33.1 must be, so the
// table has to move along with that version.
TEST(Version, ComparisonWithTheRunningVersion) {
  struct Case {
    const char* text;
    bool newer;
  };
  // Leading zeros do not matter, so 01.033 equals 1.33, and blanks around the text are accepted.
  // Text that is no valid version, such as an empty part, a letter or a number too big to hold,
  // counts as not newer and raises no error.
  const Case cases[] = {
      {"1.33", false},  {"1.33.0", false}, {"1.33.1", true}, {"01.033", false},
      {"1.35", true},   {"1.34", false},  // holds a 4: never a valid version
      {"2.0", false},   {"1.3", false},    {" 1.38 ", true}, {"1..38", false},
      {"1.38.", false}, {"", false},       {"1.3a", false},  {"99999999999999999999.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_than_current(c.text), c.newer) << c.text;
}

}  // namespace
}  // namespace quillbox
