/*
 * Pins down the update state's JSON form and the file handling around it. Text is parsed and
 * rendered in memory first, then the same state goes through real files in a temporary folder,
 * using the paths that update_paths derives from the executable and data root. Later tests cover
 * the failures of path lookup, the clean-up of leftover files and the conversion of clock time.
 * Several error messages are compared word for word, so rewording one breaks a test here.
 */
#include "update/update_state.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update/update_settings.hpp"

namespace quillbox {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The callbacks hold a reference to dir, so the folder object must outlive the settings. Nothing
// is created on disk here.
UpdateSettings settings_in(const TempDir& dir) {
  UpdateSettings settings;
  settings.executable = [&dir] { return std::optional<std::filesystem::path>(dir / "bin" / "quillbox"); };
  settings.data_root = [&dir] { return dir / "data"; };
  return settings;
}

TEST(UpdateState, ReadsObjectsAndArrays) {
  struct Case {
    std::string text;
    UpdateState expected;
  };
  UpdateState full;
  full.last_check_unix = 1700000000;
  full.pending_version = "1.35";
  full.pending_sha256 = std::string(64, 'a');
  full.pending_size_bytes = 70000;
  full.available_version = "1.35";
  full.ignored_version = "1.31";
  full.snooze_until_unix = 1800000000;
  UpdateState only_check;
  only_check.last_check_unix = 5;
  // A missing key and a null both leave the field unset, and unknown keys are skipped. Key names
  // are case-sensitive, so "lastcheckunix" counts as unknown and gives an empty state. The array
  // form carries the same values by position, in the order of the seven keys.
  const std::vector<Case> cases = {
      {"{}", UpdateState{}},
      {"{\"LastCheckUnix\": 5, \"Unknown\": [1, 2], \"PendingVersion\": null}", only_check},
      {"{\"lastcheckunix\": 5}", UpdateState{}},
      {R"({"LastCheckUnix": 1700000000, "PendingVersion": "1.35", "PendingSha256": ")" + std::string(64, 'a') +
           R"(", "PendingSizeBytes": 70000, "AvailableVersion": "1.35", "IgnoredVersion": "1.31",
           "SnoozeUntilUnix": 1800000000})",
       full},
      {R"([1700000000, "1.35", ")" + std::string(64, 'a') + R"(", 70000, "1.35", "1.31", 1800000000])", full},
      {"[5, null, null, null, null, null, null]", only_check},
  };
  for (const auto& c : cases) {
    auto state = parse_update_state(c.text);
    ASSERT_TRUE(state) << c.text << ": " << state.error().full_text();
    EXPECT_EQ(state.value(), c.expected) << c.text;
  }
}

TEST(UpdateState, RejectsWhatIsNotAState) {
  // Covers empty text, arrays of none and six elements where seven are the minimum, a negative
  // time, values of the wrong type, a repeated key and a bare number. A wrong type is refused and
  // not treated as unset, unlike null.
  for (const char* text : {"", "[]", "[1, 2, 3, 4, 5, 6]", "{\"LastCheckUnix\": -1}", "{\"LastCheckUnix\": \"5\"}",
                           "{\"PendingVersion\": 1.35}", "{\"LastCheckUnix\": 1, \"LastCheckUnix\": 2}", "7"}) {
    EXPECT_FALSE(parse_update_state(text)) << text;
  }
}

TEST(UpdateState, WritesAllKeysInOrderWithNulls) {
  UpdateState state;
  state.last_check_unix = 12;
  state.ignored_version = "1.35";
  // Unset fields are written as null and not left out, and the text has no newline after the
  // closing brace.
  EXPECT_EQ(render_update_state(state),
            "{\n"
            "  \"LastCheckUnix\": 12,\n"
            "  \"PendingVersion\": null,\n"
            "  \"PendingSha256\": null,\n"
            "  \"PendingSizeBytes\": null,\n"
            "  \"AvailableVersion\": null,\n"
            "  \"IgnoredVersion\": \"1.35\",\n"
            "  \"SnoozeUntilUnix\": null\n"
            "}");
}

// Builds that sign updates keep the signature after the seven keys; a state
// without one reads and renders exactly as before.
TEST(UpdateState, KeepsThePendingSignatureOnlyWhenSet) {
  UpdateState signed_state;
  signed_state.pending_version = "1.35";
  signed_state.pending_signature = "c2ln";
  UpdateState unsigned_state;
  unsigned_state.pending_version = "1.35";
  const std::string signed_text = render_update_state(signed_state);
  // Checking the end of the text proves that the signature comes last, after the seven older keys.
  EXPECT_TRUE(signed_text.ends_with("  \"SnoozeUntilUnix\": null,\n  \"PendingSignature\": \"c2ln\"\n}"))
      << signed_text;
  EXPECT_EQ(render_update_state(unsigned_state).find("PendingSignature"), std::string::npos);
  struct Case {
    std::string text;
    std::optional<UpdateState> expected;  // none: refused
  };
  // An array may have seven or eight elements; a null in eighth place equals no signature, and a
  // ninth element is refused. The first two rows feed rendered text back in, so writing and
  // reading must agree.
  const std::vector<Case> cases = {
      {signed_text, signed_state},
      {render_update_state(unsigned_state), unsigned_state},
      {R"([null, "1.35", null, null, null, null, null, "c2ln"])", signed_state},
      {R"([null, "1.35", null, null, null, null, null, null])", unsigned_state},
      {R"([null, "1.35", null, null, null, null, null, "c2ln", 1])", std::nullopt},
      {R"({"PendingVersion": "1.35", "PendingSignature": 5})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto state = parse_update_state(c.text);
    if (!c.expected) {
      EXPECT_FALSE(state) << c.text;
      continue;
    }
    ASSERT_TRUE(state) << c.text << ": " << state.error().full_text();
    EXPECT_EQ(state.value(), *c.expected) << c.text;
  }
}

TEST(UpdateState, FileRoundTripDropsUnknownKeysAndToleratesDamage) {
  TempDir dir;
  const auto settings = settings_in(dir);
  auto paths = update_paths(settings);
  ASSERT_TRUE(paths) << paths.error().full_text();
  EXPECT_EQ(paths->state_file, dir / "data" / "Quillbox" / "update_state.json");
  EXPECT_EQ(paths->state_temp_file, dir / "data" / "Quillbox" / "update_state.json.tmp");
  EXPECT_EQ(paths->pending_executable, dir / "bin" / "quillbox.update");
  EXPECT_EQ(paths->download_temp_file, dir / "bin" / "quillbox.update.download.tmp");
  // Asking for the paths also creates the state folder, which nothing above has made.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "Quillbox"));

  // A file that does not exist yet reads as an empty state and not as an error, as on a first run.
  auto missing = read_update_state(paths->state_file);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.value(), UpdateState{});

  write_text(paths->state_file, "{\"AvailableVersion\": \"1.35\", \"Later\": true}");
  auto state = read_update_state(paths->state_file);
  ASSERT_TRUE(state);
  // Reading drops the unknown "Later" key, so writing the state back removes it from the file. The
  // temporary file must be gone once the write succeeds.
  ASSERT_TRUE(write_update_state(paths.value(), state.value()));
  EXPECT_EQ(read_text(paths->state_file).find("Later"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(paths->state_temp_file));
  EXPECT_EQ(read_update_state(paths->state_file).value().available_version, "1.35");

  // Truncated JSON is an error from the strict reader, while the tolerant one turns the same file
  // into an empty state.
  write_text(paths->state_file, "{\"AvailableVersion\": ");
  auto damaged = read_update_state(paths->state_file);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "failed to parse update state");
  EXPECT_EQ(read_update_state_or_empty(paths->state_file), UpdateState{});
}

TEST(UpdateState, PathsFailWithoutAnExecutableOrStateFolder) {
  TempDir dir;
  auto settings = settings_in(dir);
  settings.executable = [] { return std::optional<std::filesystem::path>(); };
  EXPECT_EQ(update_paths(settings).error().message(), "failed to resolve current exe path");
  // A bare file name has an empty parent path, so there is no folder in which to place the pending
  // file.
  settings.executable = [] { return std::optional<std::filesystem::path>("quillbox"); };
  EXPECT_EQ(update_paths(settings).error().message(), "current exe has no parent directory");
  settings = settings_in(dir);
  // A plain file named data makes it impossible to create data/Quillbox below it, even for a
  // privileged user.
  write_text(dir / "data", "a file where the folder belongs");
  EXPECT_EQ(update_paths(settings).error().message(),
            "failed to create update state directory " + (dir / "data" / "Quillbox").string());
}

TEST(UpdateState, CleanUpKeepsThePendingFileOnlyWhileTheStateVouchesForIt) {
  TempDir dir;
  auto paths = update_paths(settings_in(dir));
  ASSERT_TRUE(paths);
  std::filesystem::create_directories(dir / "bin");
  write_text(paths->pending_executable, "new");
  write_text(paths->download_temp_file, "partial");
  // This state names no pending version, yet its file alone is enough to keep the pending
  // executable in the first clean-up.
  ASSERT_TRUE(write_update_state(paths.value(), UpdateState{}));

  clean_up_update_files(paths.value());
  EXPECT_FALSE(std::filesystem::exists(paths->download_temp_file));
  EXPECT_TRUE(std::filesystem::exists(paths->pending_executable));

  // With the state file gone, the next clean-up removes the pending executable too. The partial
  // download already went in the first pass, whatever the state.
  std::filesystem::remove(paths->state_file);
  clean_up_update_files(paths.value());
  EXPECT_FALSE(std::filesystem::exists(paths->pending_executable));
}

// Seconds are returned unsigned, so a time of -5 has no valid result and must fail instead of
// wrapping to a huge number.
TEST(UpdateState, ClockBeforeTheEpochIsAnError) {
  const auto before = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  EXPECT_EQ(unix_seconds(before).error().message(), "system time is before unix epoch");
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(42))).value(), 42u);
}

}  // namespace
}  // namespace quillbox
