// The link's frame opener on the PC's receiving side. The input is a run
// of records: an operation byte, a length byte and that many payload bytes.
// The operation sends the payload as a frame as it is, or seals it as the
// phone would and sends it untouched, with one bit flipped, a second time
// (replayed) or with the counter after the next one (skipped). The cipher
// must open exactly the frames sealed for its next counter, and a frame
// that opens must be the sealing of what it opened to. Every payload is
// also read as base64url, as the phone's salt is.
//
// The key is the one of the link vectors' "first frame up", so that frame
// is a seed that opens as it is.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "web/access_key.hpp"
#include "web/link_crypto.hpp"

namespace {

using quillbox::fuzz::check;

enum Operation : std::uint8_t { kAsIs, kSealed, kBitFlipped, kReplayed, kSkipped, kOperationCount };

quillbox::LinkKey phone_to_pc_key() {
  const auto key = quillbox::access_key_bytes("JTA7RlFcZ3J9iJOeqbS_ytXg6_YBDBciLThDTllkb3o");
  const auto server_salt = quillbox::decode_base64url("anF4f4aNlJuiqbC3vsXM0w");
  const auto client_salt = quillbox::decode_base64url("1eLv_AkWIzA9SldkcX6LmA");
  check(key && server_salt && client_salt, "the fixed key does not read");
  return quillbox::derive_link_key(*key, quillbox::LinkDirection::PhoneToPc, *server_salt, *client_salt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = quillbox::init_link_crypto().ok();
  check(ready, "the encryption library does not start");
  static const auto key = phone_to_pc_key();
  quillbox::LinkCipher cipher(key, quillbox::LinkKey{});
  std::uint64_t opened = 0;
  std::optional<std::string> last_opened;

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (rest.size() >= 2) {
    const auto op = static_cast<std::uint8_t>(rest[0]);
    const auto length = std::min<std::size_t>(static_cast<std::uint8_t>(rest[1]), rest.size() - 2);
    const auto payload = rest.substr(2, length);
    rest.remove_prefix(2 + length);

    if (const auto decoded = quillbox::decode_base64url(payload)) {
      check(quillbox::encode_base64url(*decoded) == payload, "base64url that reads but is not canonical");
    }

    const auto kind = op % kOperationCount;
    std::string frame;
    switch (kind) {
      case kAsIs: frame = std::string(payload); break;
      case kSealed: frame = quillbox::seal_link_frame(key, opened, payload); break;
      case kBitFlipped: {
        frame = quillbox::seal_link_frame(key, opened, payload);
        const std::size_t at = payload.empty() ? 0 : static_cast<std::uint8_t>(payload[0]) % frame.size();
        frame[at] = static_cast<char>(frame[at] ^ (1 << (op / kOperationCount % 8)));
        break;
      }
      case kReplayed:
        if (!last_opened) continue;
        frame = *last_opened;
        break;
      case kSkipped: frame = quillbox::seal_link_frame(key, opened + 1, payload); break;
    }

    auto message = cipher.open(frame);
    if (kind == kSealed) {
      check(message.ok() && *message == payload, "a frame sealed for the next counter does not open");
    }
    if (kind == kBitFlipped || kind == kReplayed || kind == kSkipped) {
      check(!message.ok(), "a changed, replayed or skipped frame opens");
    }
    if (message) {
      check(quillbox::seal_link_frame(key, opened, *message) == frame, "a frame opens that is not a sealing");
      ++opened;
      last_opened = frame;
    }
  }
  return 0;
}
