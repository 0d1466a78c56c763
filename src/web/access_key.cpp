#include "web/access_key.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <system_error>

#include "core/base64.hpp"
#include "core/file.hpp"
#include "core/text.hpp"

namespace quillbox {
namespace {

constexpr std::string_view kKeyFile = "access_key";
constexpr std::size_t kKeyLength = 22;  // 16 bytes in unpadded base64url

}  // namespace

bool is_access_key_text(std::string_view text) {
  if (text.size() != kKeyLength) return false;
  for (char ch : text) {
    const bool ok =
        (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

bool access_key_matches(std::string_view candidate, std::string_view key) {
  if (key.empty() || candidate.size() != key.size()) return false;
  return CRYPTO_memcmp(candidate.data(), key.data(), key.size()) == 0;
}

Result<std::string> load_or_create_access_key(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kKeyFile;
  if (auto existing = read_file(path)) {
    auto text = std::string(trim(*existing));
    if (is_access_key_text(text)) return text;
  }
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Error("failed to create the access key", Error("no random numbers available"));
  }
  auto key = base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return Error("failed to create " + data_dir.string() + ": " + os_error_text(ec.value()));
  if (auto written = write_file_atomically(path, temporary_sibling(path), key, 0600); !written) {
    return Error("failed to store the access key: " + written.error().message());
  }
  return key;
}

}  // namespace quillbox
