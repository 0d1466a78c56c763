#include "web/access_key.hpp"

#include <system_error>

#include "core/file.hpp"
#include "core/text.hpp"
#include "web/link_crypto.hpp"

namespace quillbox {
namespace {

constexpr std::string_view kKeyFile = "access_key";
// A key is 43 characters; anything far larger is no key.
constexpr std::size_t kKeyFileLimit = 4096;

}  // namespace

std::optional<std::string> access_key_bytes(std::string_view text) {
  auto bytes = decode_base64url(text);
  // The decoded size must match exactly: 22 characters give 16 bytes and are refused.
  if (!bytes || bytes->size() != kAccessKeyBytes) return std::nullopt;
  return bytes;
}

bool is_access_key_text(std::string_view text) { return access_key_bytes(text).has_value(); }

Result<std::string> replace_access_key(const std::filesystem::path& data_dir) {
  // The crypto setup must succeed before any random bytes are drawn.
  if (auto ready = init_link_crypto(); !ready) return Error("failed to create the access key", ready.error());
  const auto path = data_dir / kKeyFile;
  auto key = encode_base64url(random_bytes(kAccessKeyBytes));
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return Error("failed to create " + data_dir.string() + ": " + os_error_text(ec.value()));
  // Mode 0600 limits reading and writing to the file's owner.
  if (auto written = write_file_atomically(path, temporary_sibling(path), key, 0600); !written) {
    return Error("failed to store the access key: " + written.error().message());
  }
  return key;
}

Result<std::string> load_or_create_access_key(const std::filesystem::path& data_dir) {
  if (auto existing = read_file(data_dir / kKeyFile, kKeyFileLimit)) {
    auto text = std::string(trim(*existing));
    if (is_access_key_text(text)) return text;
  }
  return replace_access_key(data_dir);
}

}  // namespace quillbox
