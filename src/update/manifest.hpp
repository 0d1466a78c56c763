#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "core/error.hpp"

namespace quillbox {

// The Linux download a manifest offers.
struct PlatformManifest {
  std::string download_url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string signature;  // base64 Ed25519 signature; empty: none
};

// The update endpoint's document.
struct UpdateManifest {
  std::optional<std::string> app;
  std::string latest_version;
  PlatformManifest linux_download;
  std::optional<std::map<std::string, std::string>> changes;  // language code -> notes
};

inline constexpr std::uint64_t kMinUpdateSize = 65'536;
inline constexpr std::uint64_t kMaxUpdateSize = 104'857'600;

// Reads a manifest from JSON text: an object (keys matched exactly, either
// accepted spelling, unknown keys skipped, a key given twice an error) or
// an array of the values in order.
Result<UpdateManifest> parse_update_manifest(std::string_view text);

// The first rule the manifest breaks, checked in a fixed order. The
// download URL must be one of the two compiled executable URLs; a build
// that signs its updates also needs the signature.
Result<void> validate_update_manifest(const UpdateManifest& manifest, std::string_view executable_url,
                                      std::string_view fallback_executable_url, bool signature_required = false);

// The digest trimmed and lower-cased; an error unless it is 64 hexadecimal
// characters.
Result<std::string> normalize_sha256(std::string_view digest);

// The offer a valid manifest makes.
AvailableUpdateInfo make_offer(const UpdateManifest& manifest);

}  // namespace quillbox
