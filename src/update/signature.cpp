#include "update/signature.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "core/file.hpp"
#include "core/text.hpp"
#include "update/manifest.hpp"

namespace quillbox {
namespace {

constexpr std::size_t kEd25519SignatureSize = 64;

// This deleter and the two below let unique_ptr release OpenSSL objects on every return path.
struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict padded base64: OpenSSL's block decoder alone would accept spaces
// inside and count padding as data.
std::optional<std::string> decode_base64(std::string_view text) {
  // Ensures at least four characters, which the backward look for padding depends on.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  // An '=' anywhere but in the last two places fails here, as do whitespace and line breaks.
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), is_base64_char)) {
    return std::nullopt;
  }
  // Sized for the decoder's full output, which includes a zero byte for each '='. A 64-byte
  // signature is 88 characters with two '=': 88 / 4 * 3 = 66 bytes, cut to 64 below.
  std::string out(text.size() / 4 * 3, '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (written < 0 || static_cast<std::size_t>(written) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

Result<std::unique_ptr<EVP_PKEY, FreeKey>> read_public_key(std::string_view pem) {
  std::unique_ptr<BIO, FreeBio> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error("update public key is invalid");
  std::unique_ptr<EVP_PKEY, FreeKey> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // A readable key of another type, such as RSA, is refused too.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    // A failed PEM read leaves entries in OpenSSL's per-thread error queue, where a later call
    // could take them for its own.
    ERR_clear_error();
    return Error("update public key is invalid", Error("expected an Ed25519 public key in PEM"));
  }
  return key;
}

}  // namespace

Result<bool> update_signature_valid(const std::filesystem::path& file, std::string_view signature_base64,
                                    std::string_view public_key_pem) {
  auto key = read_public_key(public_key_pem);
  if (!key) return std::move(key).take_error();
  const auto signature = decode_base64(trim(signature_base64));
  if (!signature || signature->size() != kEd25519SignatureSize) return false;
  // Ed25519 signs the whole message in one pass; executables are at most
  // the update size limit, so the file is read whole.
  auto bytes = read_file(file, kMaxUpdateSize);
  if (!bytes) return Error("failed to read " + file.string(), std::move(bytes).take_error());
  std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.value().get()) != 1) {
    return Error("failed to start update signature check");
  }
  const int verified =
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                       reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  // Leaves no failure behind for the next TLS call on this thread.
  if (verified != 1) ERR_clear_error();
  return verified == 1;
}

Result<void> verify_update_signature(const std::filesystem::path& file, std::string_view signature_base64,
                                     std::string_view public_key_pem) {
  auto valid = update_signature_valid(file, signature_base64, public_key_pem);
  if (!valid) return std::move(valid).take_error();
  if (!valid.value()) return Error("update exe signature mismatch");
  return success();
}

}  // namespace quillbox
