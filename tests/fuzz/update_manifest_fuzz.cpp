// The update endpoint's document as the checks take it: read, validated
// against the two executable addresses (with and without a required
// signature) and, when valid, turned into the offer the settings keep. A
// valid manifest's offer carries the digest lower-cased and a size in the
// allowed range, and survives the settings file's form unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "update/manifest.hpp"
#include "update/version.hpp"

namespace {

using quillbox::fuzz::check;

constexpr std::string_view kExeUrl = "https://localhost/quillbox-linux-x86_64";
constexpr std::string_view kFallbackExeUrl = "https://127.0.0.1/quillbox-linux-x86_64";

bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = quillbox::parse_update_manifest(text);
  if (!manifest) return 0;
  const bool valid = quillbox::validate_update_manifest(*manifest, kExeUrl, kFallbackExeUrl).ok();
  const bool valid_signed = quillbox::validate_update_manifest(*manifest, kExeUrl, kFallbackExeUrl, true).ok();
  check(valid || !valid_signed, "a manifest valid only when a signature is required");
  check(!quillbox::validate_update_manifest(*manifest, "", "").ok(), "a manifest valid for no executable address");
  (void)quillbox::is_newer_than_current(manifest->latest_version);
  if (!valid) return 0;
  check(quillbox::parse_version(manifest->latest_version).has_value(), "a valid manifest without a version");
  const auto offer = quillbox::make_offer(*manifest);
  check(offer.sha256 && offer.sha256->size() == 64 && is_lower_hex(*offer.sha256), "an offer's digest is not normal");
  check(offer.size_bytes && *offer.size_bytes >= quillbox::kMinUpdateSize &&
            *offer.size_bytes <= quillbox::kMaxUpdateSize,
        "an offer's size is out of range");
  const auto kept = quillbox::available_update_from_json(quillbox::to_json(offer));
  check(kept.ok() && *kept == offer, "an offer changes in the settings file");
  return 0;
}
