#include "update/update_state.hpp"

#include <fstream>

#include "core/file.hpp"
#include "core/json.hpp"
#include "platform/durable_file.hpp"

namespace quillbox {
namespace {

constexpr std::string_view kStateDirName = "Quillbox";
constexpr std::string_view kStateFileName = "update_state.json";
// Written only when set, so that states of builds without signed updates
// read and render as they always have.
constexpr std::string_view kSignatureKey = "PendingSignature";
// Counts the fields listed before the signature; it must change together with the list below,
// because the array form is checked against it.
constexpr std::size_t kBaseFieldCount = 7;

// The state's fields in file order, for reading and writing alike.
template <class State, class F>
void for_each_state_field(State& s, F&& f) {
  // The order is part of the format: array values are matched to fields by position. In an array
  // starting 5, null, "abc", the 5 becomes last_check_unix, pending_version stays unset and "abc"
  // becomes pending_sha256. The signature has to stay last, since it is the one value an array may
  // leave out.
  f("LastCheckUnix", s.last_check_unix);
  f("PendingVersion", s.pending_version);
  f("PendingSha256", s.pending_sha256);
  f("PendingSizeBytes", s.pending_size_bytes);
  f("AvailableVersion", s.available_version);
  f("IgnoredVersion", s.ignored_version);
  f("SnoozeUntilUnix", s.snooze_until_unix);
  f(kSignatureKey, s.pending_signature);
}

// Fills one field from its JSON value, with the key passed along for the readers. On an error the
// field keeps what it held before.
template <class T>
Result<void> read_field(const Json& value, std::string_view key, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return success();
  }
  // The field's type picks the reader: strings are read as text, everything else as an unsigned
  // 64-bit number.
  if constexpr (std::is_same_v<T, std::string>) {
    auto text = read_string(value, key);
    if (!text) return std::move(text).take_error();
    out = std::move(text).value();
  } else {
    auto number = read_u64(value, key);
    if (!number) return std::move(number).take_error();
    out = number.value();
  }
  return success();
}

}  // namespace

// Fails when the executable's path is unknown or has no parent folder, because the pending and
// download files are placed beside it.
Result<UpdatePaths> update_paths(const UpdateSettings& settings) {
  auto exe = settings.executable();
  if (!exe) return Error("failed to resolve current exe path");
  if (!exe->has_parent_path()) return Error("current exe has no parent directory");
  UpdatePaths paths;
  paths.executable = *exe;
  paths.state_dir = settings.data_root() / kStateDirName;
  std::error_code ec;
  // A folder that already exists is not an error here, so repeated calls succeed.
  std::filesystem::create_directories(paths.state_dir, ec);
  if (ec) return Error("failed to create update state directory " + paths.state_dir.string(), Error(ec.message()));
  paths.state_file = paths.state_dir / kStateFileName;
  paths.state_temp_file = temporary_sibling(paths.state_file);
  const auto dir = exe->parent_path();
  paths.pending_executable = dir / kPendingFileName;
  paths.download_temp_file = dir / kDownloadTempFileName;
  return paths;
}

// Has to build the same path as update_paths does, or readers and writers would use different
// files.
std::filesystem::path update_state_file(const UpdateSettings& settings) {
  return settings.data_root() / kStateDirName / kStateFileName;
}

Result<UpdateState> parse_update_state(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return std::move(json).take_error();
  const Json& value = json.value();
  UpdateState state;
  Result<void> result;
  if (value.is_array()) {
    if (value.size() != kBaseFieldCount && value.size() != kBaseFieldCount + 1) {
      return Error("invalid length " + std::to_string(value.size()) + ", expected 7");
    }
    std::size_t index = 0;
    for_each_state_field(state, [&](std::string_view key, auto& field) {
      // Once a field fails, the rest are skipped and the first error is kept. The size check
      // leaves the signature unset for a seven-value array, where its index 7 is past the end.
      if (result && index < value.size()) result = read_field(value[index], key, field);
      ++index;
    });
    if (!result) return std::move(result).take_error();
    return state;
  }
  if (!value.is_object()) {
    return Error("invalid update state: found " + std::string(json_type_name(value)) + ", expected an object");
  }
  for_each_state_field(state, [&](std::string_view key, auto& field) {
    if (!result) return;
    // A key that is absent leaves its field unset, just as null does.
    const auto it = value.find(key);
    if (it != value.end()) result = read_field(*it, key, field);
  });
  if (!result) return std::move(result).take_error();
  return state;
}

std::string render_update_state(const UpdateState& state) {
  Json out = Json::object();
  for_each_state_field(state, [&out](std::string_view key, const auto& field) {
    if (field) {
      // An unset field is still written as null, except the signature, whose key is left out
      // altogether.
      out[std::string(key)] = *field;
    } else if (key != kSignatureKey) {
      out[std::string(key)] = nullptr;
    }
  });
  return to_pretty_json(out);
}

Result<UpdateState> read_update_state(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return UpdateState{};
  // A few hundred bytes of JSON; a megabyte is no state file.
  constexpr std::size_t kStateFileLimit = 1024 * 1024;
  auto text = read_file(path, kStateFileLimit);
  if (!text) return Error("failed to read update state", std::move(text).take_error());
  auto state = parse_update_state(text.value());
  if (!state) return Error("failed to parse update state", std::move(state).take_error());
  return state;
}

// Drops the error, so a caller cannot tell a damaged file from a missing one.
UpdateState read_update_state_or_empty(const std::filesystem::path& path) {
  auto state = read_update_state(path);
  return state ? std::move(state).value() : UpdateState{};
}

Result<void> write_update_state(const UpdatePaths& paths, const UpdateState& state) {
  const auto text = render_update_state(state);
  {
    std::ofstream out(paths.state_temp_file, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffered text, so the stream is tested afterwards; a test before it
    // could miss a failed flush. This one test also covers a failed open or write.
    out.close();
    if (!out) return Error("failed to write update state tmp");
  }
  // The contents must reach the disk before the move, or a crash could leave the new name on
  // incomplete data.
  if (auto synced = sync_file_to_disk(paths.state_temp_file); !synced) {
    return Error("failed to write update state tmp", std::move(synced).take_error());
  }
  if (auto moved = replace_file_durably(paths.state_temp_file, paths.state_file); !moved) {
    return Error("failed to replace update state", std::move(moved).take_error());
  }
  return success();
}

void clean_up_update_files(const UpdatePaths& paths) {
  std::error_code ec;
  std::filesystem::remove(paths.download_temp_file, ec);
  // The pending executable goes only when the state file is known to be missing; if that lookup
  // fails, it is kept.
  if (!std::filesystem::exists(paths.state_file, ec) && !ec) std::filesystem::remove(paths.pending_executable, ec);
}

Result<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Tests the raw count because the cast truncates toward zero: half a second before 1970 becomes
  // 0 seconds and would pass as valid.
  if (now.time_since_epoch().count() < 0) return Error("system time is before unix epoch");
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace quillbox
