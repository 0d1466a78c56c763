/*
 * Installs a downloaded update in two steps carried out by two processes. The installed program
 * calls start_pending_update, which launches the pending executable as a helper with the target
 * and source paths. The helper calls run_replacement, which copies itself over the installed file
 * through a temporary file, retrying while that fails, and then starts the result.
 */
#include "update/replacement.hpp"

#include <filesystem>

#include "platform/durable_file.hpp"
#include "update/download.hpp"
#include "update/update_state.hpp"
#include "update/version.hpp"

namespace quillbox {
namespace {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

Result<void> replace_once(const fs::path& source, const fs::path& target, const fs::path& temp) {
  std::error_code ec;
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  // Reached only after a complete copy into the temporary file; the target is still untouched at
  // this point.
  if (ec) return Error("failed to copy update exe to replace tmp", Error(ec.message()));
  // The installed file keeps its mode.
  const auto old_status = fs::status(target, ec);
  if (!ec && fs::exists(old_status)) {
    fs::permissions(temp, old_status.permissions(), ec);
    if (ec) return Error("failed to copy update exe to replace tmp", Error(ec.message()));
  }
  // The contents must reach the disk before the rename, or a crash could leave the target name on
  // an incomplete file.
  if (auto synced = sync_file_to_disk(temp); !synced) {
    return Error("failed to copy update exe to replace tmp", std::move(synced).take_error());
  }
  if (auto moved = replace_file_durably(temp, target); !moved) {
    return Error("failed to replace target exe", std::move(moved).take_error());
  }
  return success();
}

}  // namespace

Result<PendingUpdateStart> start_pending_update(const UpdateSettings& settings) {
  const auto exe = settings.executable();
  if (!exe) return Error("failed to resolve current exe");
  // The helper runs under the pending name, so this stops it from launching itself again.
  if (exe->filename() == kPendingFileName) return PendingUpdateStart::not_started;
  auto paths = update_paths(settings);
  if (!paths) return std::move(paths).take_error();
  std::error_code ec;
  if (!fs::exists(paths->state_file, ec) || !fs::exists(paths->pending_executable, ec)) {
    clean_up_update_files(paths.value());
    return PendingUpdateStart::not_started;
  }
  const UpdateState state = read_update_state_or_empty(paths->state_file);
  if (state.pending_version && is_newer_than_current(*state.pending_version)) {
    // An error from this check counts as not ready: control falls through to the removals below,
    // and the pending file is not started.
    auto ready = pending_update_ready(paths->pending_executable, state, settings.public_key_pem);
    if (ready && ready.value()) {
      const std::vector<std::string> arguments{std::string(kApplyUpdateSwitch), exe->string(),
                                               paths->pending_executable.string()};
      // A failed start returns before the removals, so the pending file and its state remain for
      // another try.
      if (auto started = settings.start_process(paths->pending_executable, arguments); !started) {
        return Error("failed to start update helper", std::move(started).take_error());
      }
      return PendingUpdateStart::started;
    }
  }
  remove_quietly(paths->pending_executable);
  remove_quietly(paths->download_temp_file);
  remove_quietly(paths->state_file);
  return PendingUpdateStart::not_started;
}

Result<void> run_replacement(const std::string& target_text, const std::string& source_text,
                             const UpdateSettings& settings) {
  const auto helper = settings.executable();
  if (!helper) return Error("failed to resolve helper exe path");
  const fs::path source(source_text);
  const fs::path target(target_text);
  // Paths are compared as written, without resolving links or dots, so the source argument must be
  // spelled the way settings.executable() returns it.
  if (source != *helper) return Error("update source must be the running helper executable");
  if (source.filename() != kPendingFileName) return Error("update source must be " + std::string(kPendingFileName));
  if (target.filename() != kProgramFileName) return Error("update target must be the quillbox executable");
  if (!target.has_parent_path()) return Error("update target must have a parent directory");
  if (!source.has_parent_path()) return Error("update source must have a parent directory");
  // The temporary file is created beside the target, and the final move relies on staying within
  // one directory.
  if (target.parent_path() != source.parent_path()) {
    return Error("update source and target must be in the same directory");
  }
  const auto temp = target.parent_path() / kReplaceTempFileName;
  std::optional<Error> last;
  for (int attempt = 0; attempt < kReplaceTries; ++attempt) {
    // No wait before the first try, so 80 tries wait 79 times 500 ms, about 40 seconds in all.
    if (attempt > 0) settings.wait(kReplaceRetryWait);
    auto replaced = replace_once(source, target, temp);
    if (!replaced) {
      last = std::move(replaced).take_error();
      continue;
    }
    // Removed only after the replacement has succeeded; until then the state still describes a
    // pending update. A failed restart below is reported, but the new executable stays installed.
    remove_quietly(update_state_file(settings));
    remove_quietly(temp);
    if (auto started = settings.start_process(target, {}); !started) {
      return Error("failed to restart updated Quillbox", std::move(started).take_error());
    }
    return success();
  }
  return std::move(*last);
}

}  // namespace quillbox
