#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "update/update_settings.hpp"

namespace quillbox {

// Where the update engine keeps its files, computed afresh for every
// operation.
struct UpdatePaths {
  std::filesystem::path executable;
  std::filesystem::path state_dir;
  std::filesystem::path state_file;
  std::filesystem::path state_temp_file;
  std::filesystem::path pending_executable;
  std::filesystem::path download_temp_file;
};

// The paths; creates the state folder (and its parents) on every call.
Result<UpdatePaths> update_paths(const UpdateSettings& settings);

// The state file's path alone, creating nothing.
std::filesystem::path update_state_file(const UpdateSettings& settings);

// The update bookkeeping; every field may be unset.
struct UpdateState {
  std::optional<std::uint64_t> last_check_unix;
  std::optional<std::string> pending_version;
  std::optional<std::string> pending_sha256;
  std::optional<std::uint64_t> pending_size_bytes;
  std::optional<std::string> available_version;
  std::optional<std::string> ignored_version;
  std::optional<std::uint64_t> snooze_until_unix;
  // The pending executable's signature, kept by builds that sign updates.
  std::optional<std::string> pending_signature;

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// Reads the state from JSON text: an object with the exact keys (unknown
// keys skipped, null meaning unset) or an array of the seven values (eight
// with the signature).
Result<UpdateState> parse_update_state(std::string_view text);
// All seven keys in order, unset ones as null, pretty-printed; then
// "PendingSignature" when it is set.
std::string render_update_state(const UpdateState& state);

// A missing file is the empty state.
Result<UpdateState> read_update_state(const std::filesystem::path& path);
// The state, or the empty state when the file cannot be read or parsed.
UpdateState read_update_state_or_empty(const std::filesystem::path& path);
// Writes through the temporary sibling and a durable move.
Result<void> write_update_state(const UpdatePaths& paths, const UpdateState& state);

// Deletes the download's temporary file, and the pending executable when
// no state file vouches for it. Errors are ignored.
void clean_up_update_files(const UpdatePaths& paths);

// Seconds since 1970-01-01 UTC; an error for a clock before that.
Result<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point now);

}  // namespace quillbox
