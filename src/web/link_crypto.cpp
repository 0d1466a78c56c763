#include "web/link_crypto.hpp"

#include <sodium.h>

#include <algorithm>

namespace quillbox {
namespace {

constexpr std::string_view kUpLabel = "quillbox-up";
constexpr std::string_view kDownLabel = "quillbox-down";

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Result<void> init_link_crypto() {
  // sodium_init returns 1 when it has already run, so only a negative value is a failure.
  if (sodium_init() < 0) return Error("the encryption library failed to start");
  return success();
}

std::string random_bytes(std::size_t count) {
  (void)init_link_crypto();
  std::string out(count, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string encode_base64url(std::string_view bytes) {
  const auto variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(), variant);
  // The computed length includes a terminating NUL, which is cut off here: 16 bytes give 22
  // characters in a 23-byte buffer.
  out.resize(out.find('\0'));
  return out;
}

std::optional<std::string> decode_base64url(std::string_view text) {
  // libsodium 1.0.18 reads every byte from 0x80 on as '_'.
  if (!std::all_of(text.begin(), text.end(), is_base64url_char)) return std::nullopt;
  std::string out(text.size() * 3 / 4 + 1, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

LinkKey derive_link_key(std::string_view access_key, LinkDirection direction, std::string_view server_salt,
                        std::string_view client_salt) {
  const auto label = direction == LinkDirection::PhoneToPc ? kUpLabel : kDownLabel;
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  for (const auto part : {access_key, label, server_salt, client_salt}) {
    crypto_hash_sha512_update(&state, bytes_of(part), part.size());
  }
  std::array<unsigned char, crypto_hash_sha512_BYTES> digest{};
  crypto_hash_sha512_final(&state, digest.data());
  LinkKey key{};
  std::copy_n(digest.begin(), key.size(), key.begin());
  // A plain fill of a buffer about to go out of scope could be optimised away; this call is not.
  sodium_memzero(digest.data(), digest.size());
  return key;
}

std::string link_nonce(std::uint64_t counter) {
  std::string nonce(kLinkNonceBytes, '\0');
  // Fills from the lowest byte backwards: counter 258 puts 1 in byte 6 and 2 in byte 7.
  for (int i = 7; i >= 0; --i) {
    nonce[static_cast<std::size_t>(i)] = static_cast<char>(counter & 0xFF);
    counter >>= 8;
  }
  return nonce;
}

std::string seal_link_frame(const LinkKey& key, std::uint64_t counter, std::string_view message) {
  static_assert(crypto_secretbox_NONCEBYTES == kLinkNonceBytes && crypto_secretbox_KEYBYTES == 32);
  auto frame = link_nonce(counter);
  // The nonce stays in front while room is added for authenticator and ciphertext; a 5-byte
  // message makes a 45-byte frame.
  frame.resize(kLinkNonceBytes + crypto_secretbox_MACBYTES + message.size());
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(frame.data() + kLinkNonceBytes), bytes_of(message),
                        message.size(), bytes_of(frame), key.data());
  return frame;
}

Result<std::string> open_link_frame(const LinkKey& key, std::uint64_t counter, std::string_view frame) {
  // Also keeps the size subtraction below from wrapping around.
  if (frame.size() < kLinkFrameOverhead) return Error("a frame too short to be sealed");
  const auto expected = link_nonce(counter);
  if (sodium_memcmp(frame.data(), expected.data(), kLinkNonceBytes) != 0) {
    return Error("a frame out of order (expected number " + std::to_string(counter) + ")");
  }
  const auto sealed = frame.substr(kLinkNonceBytes);
  std::string message(sealed.size() - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(message.data()), bytes_of(sealed), sealed.size(),
                                 bytes_of(frame), key.data()) != 0) {
    return Error("a frame that does not open with this connection's key");
  }
  return message;
}

LinkCipher::~LinkCipher() {
  sodium_memzero(receive_key_.data(), receive_key_.size());
  sodium_memzero(send_key_.data(), send_key_.size());
}

// The counter advances with every call, so consecutive frames get different nonces.
std::string LinkCipher::seal(std::string_view message) { return seal_link_frame(send_key_, sent_++, message); }

Result<std::string> LinkCipher::open(std::string_view frame) {
  auto message = open_link_frame(receive_key_, received_, frame);
  // A refused frame leaves the counter alone, so the same number is still expected next.
  if (message) ++received_;
  return message;
}

}  // namespace quillbox
