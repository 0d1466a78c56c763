#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillbox {

// The phone link's encryption. Each connection derives its own two keys
// from the access key and a salt of each side; every frame after the
// handshake is a secretbox under its direction's key, with a nonce made of
// that direction's frame counter, so a frame can be neither replayed, nor
// skipped, nor moved to another connection.

inline constexpr std::size_t kAccessKeyBytes = 32;
inline constexpr std::size_t kLinkSaltBytes = 16;
inline constexpr std::size_t kLinkNonceBytes = 24;
// Nonce plus authenticator: how much longer a frame is than its message.
inline constexpr std::size_t kLinkFrameOverhead = kLinkNonceBytes + 16;

using LinkKey = std::array<unsigned char, 32>;

enum class LinkDirection { PhoneToPc, PcToPhone };

// Readies the library; safe to call from any thread, any number of times.
Result<void> init_link_crypto();

// `count` random bytes from the system's generator.
std::string random_bytes(std::size_t count);

// Unpadded base64url, and back; nullopt for text that is not exactly that.
std::string encode_base64url(std::string_view bytes);
std::optional<std::string> decode_base64url(std::string_view text);

// The first 32 bytes of SHA-512(key || label || server salt || client salt),
// the label being "quillbox-up" from phone to PC and "quillbox-down" back.
LinkKey derive_link_key(std::string_view access_key, LinkDirection direction, std::string_view server_salt,
                        std::string_view client_salt);

// The 24-byte nonce of frame `counter`: the counter in 8 big-endian bytes,
// then 16 zero bytes.
std::string link_nonce(std::uint64_t counter);

// Nonce followed by the secretbox of `message`.
std::string seal_link_frame(const LinkKey& key, std::uint64_t counter, std::string_view message);

// The message of a frame that carries exactly nonce `counter` and opens
// under `key`.
Result<std::string> open_link_frame(const LinkKey& key, std::uint64_t counter, std::string_view frame);

// One connection's two directions and their counters.
class LinkCipher {
 public:
  LinkCipher(const LinkKey& receive, const LinkKey& send) : receive_key_(receive), send_key_(send) {}
  ~LinkCipher();
  LinkCipher(const LinkCipher&) = delete;
  LinkCipher& operator=(const LinkCipher&) = delete;

  // The next frame to send.
  std::string seal(std::string_view message);
  // The next frame received: it must carry the next counter and open.
  Result<std::string> open(std::string_view frame);

 private:
  LinkKey receive_key_;
  LinkKey send_key_;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace quillbox
