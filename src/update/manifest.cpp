/*
 * Turns update JSON into an UpdateManifest, judges it and derives an offer from it. Parsing is
 * table driven: each record lists its members with a reader that writes into a local struct, and
 * read_record walks the JSON object or array and calls those readers, with the Linux record nested
 * inside the manifest's. Parsing settles only shape and types. The rules on URL, digest, size and
 * text length wait for validate_update_manifest, which therefore belongs between parsing and
 * make_offer.
 */
#include "update/manifest.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "update/version.hpp"

namespace quillbox {
namespace {

constexpr std::size_t kMaxChangeLength = 2'000;
// The Linux object's array form before signatures: URL, digest, size.
constexpr std::size_t kUnsignedLinuxArrayLength = 3;

// One member of a record: its accepted spellings and how to read its value.
struct Member {
  // The first spelling is the one that error messages use.
  std::vector<std::string_view> names;
  // When false, a null value counts as absent; a null for a required member goes to its reader
  // like any other value.
  bool required;
  std::function<Result<void>(const Json&)> read;
};

// An array may leave out the trailing members from `min_array_length` on
// (0: none), so that a member added later keeps older arrays readable.
Result<void> read_record(const Json& value, std::string_view what, const std::vector<Member>& members,
                         std::size_t min_array_length = 0) {
  // Tracks members rather than spellings, so DownloadUrl and downloadUrl in one object collide as
  // a duplicate.
  std::vector<bool> seen(members.size(), false);
  if (value.is_array()) {
    // With four members and a minimum of 3, lengths 3 and 4 pass, while 2 or 5 fails with
    // "expected 3 or 4". With a minimum of 0 the length must equal the member count.
    const std::size_t least = min_array_length == 0 ? members.size() : min_array_length;
    if (value.size() < least || value.size() > members.size()) {
      const std::string expected = least == members.size()
                                       ? std::to_string(least)
                                       : std::to_string(least) + " or " + std::to_string(members.size());
      return Error("invalid length " + std::to_string(value.size()) + " of " + std::string(what) + ", expected " +
                   expected);
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Element i belongs to member i, so the order of the member table is part of the format:
      // moving an entry, or inserting one before the end, changes how existing arrays are read. A
      // skipped null leaves its target at the default.
      if (value[i].is_null() && !members[i].required) continue;
      if (auto read = members[i].read(value[i]); !read) return read;
    }
    return success();
  }
  if (!value.is_object()) {
    return Error("invalid " + std::string(what) + ": found " + std::string(json_type_name(value)) +
                 ", expected an object");
  }
  for (const auto& [key, member_value] : value.items()) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto& names = members[i].names;
      if (std::find(names.begin(), names.end(), key) == names.end()) continue;
      if (seen[i]) return Error("duplicate field " + std::string(names.front()));
      // Set before the null test, so an optional member given as null still makes a second
      // spelling a duplicate.
      seen[i] = true;
      if (member_value.is_null() && !members[i].required) break;
      if (auto read = members[i].read(member_value); !read) return read;
      break;
    }
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].required && !seen[i]) return Error("missing field " + std::string(members[i].names.front()));
  }
  return success();
}

// Builds a reader that stores a string in `out` and leaves it alone on failure. The closure holds
// a reference to `out` and a view of `field`, so both must live until read_record returns; the
// tables here pass members of a local struct and string literals.
std::function<Result<void>(const Json&)> into(std::string& out, std::string_view field) {
  return [&out, field](const Json& value) -> Result<void> {
    auto text = read_string(value, field);
    if (!text) return std::move(text).take_error();
    out = std::move(text).value();
    return success();
  };
}

// For an optional target, an absent or null member stays nullopt, which keeps it distinct from an
// empty string.
std::function<Result<void>(const Json&)> into(std::optional<std::string>& out, std::string_view field) {
  return [&out, field](const Json& value) -> Result<void> {
    auto text = read_string(value, field);
    if (!text) return std::move(text).take_error();
    out = std::move(text).value();
    return success();
  };
}

// Signature is last and optional, so a three-element array and an object without the key both give
// an empty signature.
Result<PlatformManifest> read_platform(const Json& value) {
  PlatformManifest platform;
  auto read = read_record(value, "Linux",
                          {
                              {{"DownloadUrl", "downloadUrl"}, true, into(platform.download_url, "DownloadUrl")},
                              {{"SHA256", "Sha256", "sha256"}, true, into(platform.sha256, "SHA256")},
                              {{"SizeBytes", "sizeBytes"},
                               true,
                               [&platform](const Json& v) -> Result<void> {
                                 auto n = read_u64(v, "SizeBytes");
                                 if (!n) return std::move(n).take_error();
                                 platform.size_bytes = n.value();
                                 return success();
                               }},
                              {{"Signature", "signature"}, false, into(platform.signature, "Signature")},
                          },
                          kUnsignedLinuxArrayLength);
  if (!read) return std::move(read).take_error();
  return platform;
}

// An empty object gives an empty map, whereas an absent or null Changes never gets here and leaves
// the manifest's optional unset.
Result<std::map<std::string, std::string>> read_changes(const Json& value) {
  if (!value.is_object()) {
    return Error("invalid value for Changes: found " + std::string(json_type_name(value)) + ", expected an object");
  }
  std::map<std::string, std::string> changes;
  for (const auto& [code, text] : value.items()) {
    auto s = read_string(text, "Changes." + code);
    if (!s) return std::move(s).take_error();
    changes[code] = std::move(s).value();
  }
  return changes;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The readers fill `manifest` by reference, and it is returned only once the whole record has been
// read, so a failure never hands out a half-filled one. The array form needs all four values, with
// null allowed for app and Changes.
Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return std::move(json).take_error();
  UpdateManifest manifest;
  auto read =
      read_record(json.value(), "update manifest",
                  {
                      {{"app"}, false, into(manifest.app, "app")},
                      {{"LatestVersion", "latestVersion"}, true, into(manifest.latest_version, "LatestVersion")},
                      {{"Linux", "linux"},
                       true,
                       [&manifest](const Json& v) -> Result<void> {
                         auto platform = read_platform(v);
                         if (!platform) return std::move(platform).take_error().context("Linux");
                         manifest.linux_download = std::move(platform).value();
                         return success();
                       }},
                      {{"Changes", "changes"},
                       false,
                       [&manifest](const Json& v) -> Result<void> {
                         auto changes = read_changes(v);
                         if (!changes) return std::move(changes).take_error();
                         manifest.changes = std::move(changes).value();
                         return success();
                       }},
                  });
  if (!read) return std::move(read).take_error();
  return manifest;
}

// Trimming comes before the length test, so surrounding whitespace does not count towards the 64
// characters.
Result<std::string> normalize_sha256(std::string_view digest) {
  const auto trimmed = trim(digest);
  if (trimmed.size() != 64 || !std::all_of(trimmed.begin(), trimmed.end(), is_hex_digit)) {
    return Error("sha256 must be 64 hex characters");
  }
  return ascii_lower(trimmed);
}

Result<void> validate_update_manifest(const UpdateManifest& manifest, std::string_view executable_url,
                                      std::string_view fallback_executable_url, bool signature_required) {
  // A manifest without an app name passes; a name that is present must match exactly, case
  // included.
  if (manifest.app && *manifest.app != "Quillbox") return Error("update manifest app mismatch");
  if (!parse_version(manifest.latest_version)) return Error("update manifest version is invalid");
  const auto& url = manifest.linux_download.download_url;
  // An empty compiled URL matches nothing.
  const bool known_url = (!executable_url.empty() && url == executable_url) ||
                         (!fallback_executable_url.empty() && url == fallback_executable_url);
  if (!known_url) return Error("update manifest download url is not the compiled Linux URL");
  if (auto digest = normalize_sha256(manifest.linux_download.sha256); !digest) return std::move(digest).take_error();
  const auto size = manifest.linux_download.size_bytes;
  // Both limits are inclusive: a size of 65,536 passes and 65,535 fails.
  if (size < kMinUpdateSize || size > kMaxUpdateSize) return Error("update exe size is outside the allowed range");
  // Tests presence only, and blanks count as missing. Whether the signature fits the executable
  // can't be known until there is a file to check.
  if (signature_required && trim(manifest.linux_download.signature).empty()) {
    return Error("update manifest signature is missing");
  }
  if (manifest.changes) {
    for (const auto& [code, text] : *manifest.changes) {
      if (trim(code).empty()) return Error("update manifest change language code is empty");
      if (count_scalars(text) > kMaxChangeLength) return Error("update manifest change entry is too long");
    }
  }
  return success();
}

AvailableUpdateInfo make_offer(const UpdateManifest& manifest) {
  AvailableUpdateInfo offer;
  offer.version = manifest.latest_version;
  offer.changes = manifest.changes;
  offer.download_url = manifest.linux_download.download_url;
  auto digest = normalize_sha256(manifest.linux_download.sha256);
  // A validated manifest has a digest that normalizes; for any other, the text is passed on as it
  // came.
  offer.sha256 = digest ? std::move(digest).value() : manifest.linux_download.sha256;
  offer.size_bytes = manifest.linux_download.size_bytes;
  return offer;
}

}  // namespace quillbox
