/*
 * Exercises the last stage of an update: the installed program starts a waiting file as a helper,
 * and the helper copies itself over the installed program and starts that. The fixture lays an old
 * and a pending program on disk and steers the code under test through settings, whose callbacks
 * name the running executable and record starts and waits. The tests then compare the files, the
 * state file and those records. Two separate tests start real shell scripts through
 * start_detached_process and read back what the scripts wrote.
 */
#include "update/replacement.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "platform/process_start.hpp"
#include "update/download.hpp"
#include "update/update_fixture.hpp"
#include "update/update_state.hpp"

namespace quillbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::digest_of;
using testing::fake_executable;
using testing::read_text;
using testing::write_text;

class Replacement : public ::testing::Test, public testing::UpdateFixture {
 protected:
  // The two files get different modes, 0700 for the target and 0744 for the pending file, so that
  // a test can tell which one survives a replacement.
  Replacement() {
    write_text(exe(), "old program");
    fs::permissions(exe(), fs::perms::owner_all);
    write_text(pending(), "new program");
    fs::permissions(pending(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    running = pending();
    // The callback reads the member when it is called, so a test changes the running executable by
    // assigning to running, without installing a new callback.
    settings.executable = [this] { return std::optional<fs::path>(running); };
  }
  // Returns void because the ASSERT macros need it. A failed assertion ends this helper and marks
  // the test as failed, but the calling test goes on.
  void put_state(const UpdateState& s) {
    auto paths = update_paths(settings);
    ASSERT_TRUE(paths);
    ASSERT_TRUE(write_update_state(paths.value(), s));
  }
  fs::path running;
};

TEST_F(Replacement, ChecksTheCommandLineBeforeTouchingAnything) {
  struct Case {
    fs::path running;
    fs::path target;
    fs::path source;
    const char* error;
  };
  const auto bin = dir / "bin";
  // Each row expects one message. The two rows with a bare file name also have source and target
  // in different directories, so their messages show that the parent check comes before the
  // same-directory check.
  const std::vector<Case> cases = {
      {bin / "quillbox.update", bin / "quillbox", dir / "other" / "quillbox.update",
       "update source must be the running helper executable"},
      {bin / "quillbox.copy", bin / "quillbox", bin / "quillbox.copy", "update source must be quillbox.update"},
      {bin / "quillbox.update", bin / "quillbox.exe", bin / "quillbox.update",
       "update target must be the quillbox executable"},
      {bin / "quillbox.update", bin / "Quillbox", bin / "quillbox.update",
       "update target must be the quillbox executable"},
      {bin / "quillbox.update", "quillbox", bin / "quillbox.update", "update target must have a parent directory"},
      {"quillbox.update", bin / "quillbox", "quillbox.update", "update source must have a parent directory"},
      {bin / "quillbox.update", dir / "other" / "quillbox", bin / "quillbox.update",
       "update source and target must be in the same directory"},
  };
  for (const auto& c : cases) {
    running = c.running;
    auto replaced = run_replacement(c.target.string(), c.source.string(), settings);
    ASSERT_FALSE(replaced) << c.error;
    EXPECT_EQ(replaced.error().full_text(), c.error);
  }
  // Checked after the loop, so this covers the rejected calls together: no row may have changed
  // the target, started a program or waited.
  EXPECT_EQ(read_text(exe()), "old program");
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(waits.empty());
}

TEST_F(Replacement, ReplacesTheTargetKeepingItsModeAndRestartsIt) {
  // Even an empty state is written as a file, so its absence below shows that the replacement
  // removed it.
  put_state(UpdateState{});
  ASSERT_TRUE(run_replacement(exe().string(), pending().string(), settings));
  EXPECT_EQ(read_text(exe()), "new program");
  // 0700 is the mode of the old target; a plain copy of the pending file's mode would give 0744.
  EXPECT_EQ(fs::status(exe()).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_FALSE(fs::exists(dir / "bin" / "quillbox.replace.tmp"));
  // An entry holds the program followed by its arguments, so the restart passes none.
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{exe().string()}}));
  EXPECT_TRUE(waits.empty());
}

TEST_F(Replacement, RetriesWhileTheFolderIsBusyAndGivesUpAfterEightyTries) {
  if (!testing::make_unwritable(dir / "bin")) GTEST_SKIP() << "this machine cannot make a folder unwritable";
  settings.wait = [this](std::chrono::milliseconds duration) {
    waits.push_back(duration);
    // The 20th wait opens the folder, so try 21 succeeds. The 20 recorded waits of 500 ms thus
    // stand for 20 failed tries.
    if (waits.size() == 20) testing::make_writable(dir / "bin");
  };
  ASSERT_TRUE(run_replacement(exe().string(), pending().string(), settings));
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(20, 500ms));
  EXPECT_EQ(read_text(exe()), "new program");

  // A third text makes the outcome readable: the target must still say "new program" once the
  // second run has given up.
  write_text(pending(), "newer program");
  ASSERT_TRUE(testing::make_unwritable(dir / "bin"));
  waits.clear();
  started.clear();
  settings.wait = [this](std::chrono::milliseconds duration) { waits.push_back(duration); };
  auto replaced = run_replacement(exe().string(), pending().string(), settings);
  // Opened again before the assertions, because a failing ASSERT returns at once and would leave
  // the folder locked.
  testing::make_writable(dir / "bin");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "failed to copy update exe to replace tmp");
  // 80 tries have 79 gaps between them; there is no wait after the last one.
  EXPECT_EQ(waits.size(), 79u);
  EXPECT_EQ(read_text(exe()), "new program");
  EXPECT_TRUE(started.empty());
}

TEST_F(Replacement, PendingStepStartsOnlyAVerifiedNewerDownload) {
  const std::string body = fake_executable(70'000);
  // Here the installed program is the one running and looking for a waiting file, not the helper.
  running = exe();
  struct Case {
    const char* name;
    std::optional<std::string> version;
    bool matching_digest;
    bool with_state;
    bool starts;
  };
  // The first row meets the conditions for a start; each later row changes one of them. The
  // running version is 1.33, so 1.33 is not newer.
  for (const auto& c : std::vector<Case>{{"verified and newer", "1.35", true, true, true},
                                         {"the running version", "1.33", true, true, false},
                                         {"no version", std::nullopt, true, true, false},
                                         {"changed file", "1.35", false, true, false},
                                         {"no state file", "1.35", true, false, false}}) {
    // The rows share one directory, and a start leaves files behind while a refusal deletes them,
    // so the starting point is rebuilt each time.
    started.clear();
    write_text(pending(), body);
    write_text(download_temp(), "partial");
    fs::remove(state_file());
    if (c.with_state) {
      UpdateState s;
      s.pending_version = c.version;
      // The digest of a longer text is still well formed, so this row tests a mismatch and not the
      // error for a malformed digest. The size stays right.
      s.pending_sha256 = c.matching_digest ? digest_of(body) : digest_of(body + "x");
      s.pending_size_bytes = body.size();
      put_state(s);
    }
    auto step = start_pending_update(settings);
    ASSERT_TRUE(step) << c.name << ": " << step.error().full_text();
    if (c.starts) {
      EXPECT_EQ(step.value(), PendingUpdateStart::started);
      // After the flag come target and source, in the order run_replacement takes them.
      EXPECT_EQ(started, (std::vector<std::vector<std::string>>{
                             {pending().string(), "--quillbox-apply-update", exe().string(), pending().string()}}));
      // The file has to outlive the start, since the helper runs from it and later copies it.
      EXPECT_TRUE(fs::exists(pending()));
    } else {
      // A refusal is a normal result, not an error. It also clears the waiting file, the state and
      // the partial download, so the next start finds nothing to examine.
      EXPECT_EQ(step.value(), PendingUpdateStart::not_started) << c.name;
      EXPECT_TRUE(started.empty()) << c.name;
      EXPECT_FALSE(fs::exists(pending())) << c.name;
      EXPECT_FALSE(fs::exists(state_file())) << c.name;
      EXPECT_FALSE(fs::exists(download_temp())) << c.name;
    }
  }

  // A launch that fails is reported as an error, with the cause kept behind the added context.
  settings.start_process = [](const fs::path&, const std::vector<std::string>&) -> Result<void> {
    return Error("Permission denied (os error 13)");
  };
  write_text(pending(), body);
  UpdateState s;
  s.pending_version = "1.35";
  s.pending_sha256 = digest_of(body);
  s.pending_size_bytes = body.size();
  put_state(s);
  EXPECT_EQ(start_pending_update(settings).error().full_text(),
            "failed to start update helper: Permission denied (os error 13)");
}

TEST_F(Replacement, SignedBuildReplacesItselfOnlyWithASignedDownload) {
  const testing::SigningKey release;
  const std::string body = fake_executable(70'000);
  const std::string tampered = fake_executable(70'000, 't');
  settings.public_key_pem = release.public_pem();
  running = exe();
  struct Case {
    const char* name;
    std::string file;  // what waits on disk, its digest and size in the state
    bool starts;
  };
  for (const auto& c : std::vector<Case>{{"as signed", body, true}, {"changed after the download", tampered, false}}) {
    started.clear();
    write_text(pending(), c.file);
    UpdateState s;
    s.pending_version = "1.35";
    // Digest and size describe the file actually on disk, so they match in both rows. The
    // signature, made over body, is what sets the tampered row apart.
    s.pending_sha256 = digest_of(c.file);
    s.pending_size_bytes = c.file.size();
    s.pending_signature = release.sign(body);
    put_state(s);
    auto step = start_pending_update(settings);
    ASSERT_TRUE(step) << c.name << ": " << step.error().full_text();
    EXPECT_EQ(step.value() == PendingUpdateStart::started, c.starts) << c.name;
    EXPECT_EQ(started.size(), c.starts ? 1u : 0u) << c.name;
    EXPECT_EQ(fs::exists(pending()), c.starts) << c.name;
    // This step only launches the helper; the copy over the target belongs to run_replacement.
    EXPECT_EQ(read_text(exe()), "old program") << c.name;
  }
}

TEST_F(Replacement, PendingStepLeavesTheHelperItselfAlone) {
  running = pending();
  // An empty state names no pending version, which makes the installed program delete these files.
  // The helper must return before that cleanup, or it would remove its own executable.
  put_state(UpdateState{});
  auto step = start_pending_update(settings);
  ASSERT_TRUE(step);
  EXPECT_EQ(step.value(), PendingUpdateStart::not_started);
  EXPECT_TRUE(fs::exists(pending()));
  EXPECT_TRUE(fs::exists(state_file()));
}

TEST(DetachedProcess, RunsOutsideTheCallersFamily) {
  testing::TempDir dir;
  const auto script = dir / "report";
  // The script writes to a temporary name and renames it, so once the output exists its content is
  // complete.
  write_text(script, "#!/bin/sh\necho \"$PPID\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
  fs::permissions(script, fs::perms::owner_all);
  const auto out = dir / "parent";
  ASSERT_TRUE(start_detached_process(script, {out.string()}));
  // Polls for up to 500 times 10 ms, about 5 seconds, as a detached process gives the test nothing
  // to wait on.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(out));
  // The script reports its parent's process id, which must not be that of the test: the started
  // program is no direct child.
  EXPECT_NE(std::stol(read_text(out)), static_cast<long>(::getpid()));

  // Detaching must not swallow a failed start; the system's reason has to reach the caller.
  auto missing = start_detached_process(dir / "nothing-here", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
}

// A program started to outlive this one must not hold its files: the
// restarted program could not listen on a port the old one's inherited
// socket still takes.
TEST(DetachedProcess, InheritsNoOpenFiles) {
  testing::TempDir dir;
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  // A number far from the ones the started shell opens itself.
  const int high = ::fcntl(listening, F_DUPFD, 200);
  // F_DUPFD returns the lowest free number from 200 up and leaves close-on-exec unset, so the
  // socket would pass to a started program unless the start code prevents it.
  ASSERT_GE(high, 200);
  ::close(listening);
  const auto script = dir / "report";
  // $$ is the shell's own process id, so the listing shows the files of the started program and
  // not those of ls.
  write_text(script, "#!/bin/sh\nls /proc/$$/fd > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
  fs::permissions(script, fs::perms::owner_all);
  const auto out = dir / "files";
  ASSERT_TRUE(start_detached_process(script, {out.string()}));
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  ::close(high);
  ASSERT_TRUE(fs::exists(out));
  std::vector<std::string> open_files;
  std::istringstream listing(read_text(out));
  for (std::string name; listing >> name;) open_files.push_back(name);
  // Without this check an empty listing would let the count below pass without proving anything.
  EXPECT_FALSE(open_files.empty());
  EXPECT_EQ(std::count(open_files.begin(), open_files.end(), std::to_string(high)), 0)
      << "the started program holds the socket";
}

}  // namespace
}  // namespace quillbox
