// The link's encryption against fixed vectors (the page's code is checked
// against the same table), and the access key it derives from.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/file.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "web/access_key.hpp"
#include "web/link_crypto.hpp"

namespace quillbox {
namespace {

std::string from_hex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time, so "d1a6" gives the bytes D1 and A6; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps the index in range: 0xF7 gives 'f' and '7', while a signed char could
  // shift to a negative index.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
// caller gets an empty array, which its own size check then rejects.
Json vectors() {
  auto text = read_file(QUILLBOX_LINK_VECTORS);
  EXPECT_TRUE(text.ok());
  auto parsed = parse_json(text.ok() ? text.value() : std::string("[]"));
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? parsed.value() : Json::array();
}

TEST(LinkCryptoTest, FixedVectorsGiveTheSameFramesBothWays) {
  ASSERT_TRUE(init_link_crypto().ok());
  const auto table = vectors();
  // Without this an empty table would skip the loop and pass.
  ASSERT_GE(table.size(), 4u);
  for (const auto& v : table) {
    const auto name = v["name"].get<std::string>();
    const auto key = access_key_bytes(v["key"].get<std::string>());
    ASSERT_TRUE(key.has_value()) << name;
    const auto server_salt = decode_base64url(v["serverSalt"].get<std::string>());
    const auto client_salt = decode_base64url(v["clientSalt"].get<std::string>());
    ASSERT_TRUE(server_salt && client_salt) << name;
    const auto direction = v["direction"] == "up" ? LinkDirection::PhoneToPc : LinkDirection::PcToPhone;
    const auto derived = derive_link_key(*key, direction, *server_salt, *client_salt);
    EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(derived.data()), derived.size())),
              v["derivedKey"].get<std::string>())
        << name;
    const auto counter = v["counter"].get<std::uint64_t>();
    const auto message = v["message"].get<std::string>();
    const auto frame = seal_link_frame(derived, counter, message);
    EXPECT_EQ(to_hex(frame), v["frame"].get<std::string>()) << name;

    // Opens the table's frame rather than the one just sealed, so that sealing and opening cannot
    // agree on a shared mistake.
    const auto expected = from_hex(v["frame"].get<std::string>());
    auto opened = open_link_frame(derived, counter, expected);
    ASSERT_TRUE(opened.ok()) << name;
    EXPECT_EQ(opened.value(), message) << name;

    // The other direction's key, another counter or one changed bit: refused.
    const auto other = derive_link_key(
        *key, direction == LinkDirection::PhoneToPc ? LinkDirection::PcToPhone : LinkDirection::PhoneToPc, *server_salt,
        *client_salt);
    EXPECT_FALSE(open_link_frame(other, counter, expected).ok()) << name;
    EXPECT_FALSE(open_link_frame(derived, counter + 1, expected).ok()) << name;
    auto flipped = expected;
    // Flips the lowest bit of the last byte and keeps the length, so only the content can give the
    // change away.
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    EXPECT_FALSE(open_link_frame(derived, counter, flipped).ok()) << name;
    // One byte short of the overhead, a frame cannot hold even an empty message and must be
    // refused rather than read past its end.
    EXPECT_FALSE(open_link_frame(derived, counter, expected.substr(0, kLinkFrameOverhead - 1)).ok()) << name;
  }
}

TEST(LinkCryptoTest, ACipherTakesEachCounterOnceAndInOrder) {
  ASSERT_TRUE(init_link_crypto().ok());
  LinkKey up{};
  LinkKey down{};
  // One differing byte is enough to make the two directions' keys distinct.
  up[0] = 1;
  down[0] = 2;
  // The two ends get the same keys in swapped order, so that each opens with the key the other
  // seals with.
  LinkCipher pc(up, down);
  LinkCipher phone(down, up);
  const auto first = phone.seal("one");
  const auto second = phone.seal("two");
  // The refusal must not move the expected counter on, or the first frame would fail on the next
  // line.
  EXPECT_FALSE(pc.open(second).ok()) << "skipped";
  ASSERT_TRUE(pc.open(first).ok());
  EXPECT_FALSE(pc.open(first).ok()) << "replayed";
  auto opened = pc.open(second);
  ASSERT_TRUE(opened.ok());
  // Neither the skipped nor the replayed attempt used up a counter, so the second frame still
  // opens in its turn.
  EXPECT_EQ(opened.value(), "two");
  // Each direction counts for itself: the PC's first frame opens although the phone has already
  // sealed two.
  EXPECT_EQ(phone.open(pc.seal("back")).value(), "back");
}

TEST(LinkCryptoTest, Base64urlReadsOnlyItsAlphabet) {
  // "0ab\xf7" came from fuzzing the frame opener: the library took any
  // byte from 0x80 on for '_'.
  const struct {
    std::string text;
    // No value means the text is refused, which differs from the empty text decoding to no bytes.
    // For "0ab_" the sextets 52, 26, 27 and 63 join to D1 A6 FF.
    std::optional<std::string> bytes;
  } cases[] = {
      {"0ab_", std::string("\xd1\xa6\xff", 3)},
      {"0ab\xf7", std::nullopt},
      {"0ab\x80", std::nullopt},
      {"0ab\xc3\xbc", std::nullopt},  // "ü"
      {"1eLv_AkWIzA9SldkcX6L\xc3\xbc", std::nullopt},
      {"0ab+", std::nullopt},
      {"0ab ", std::nullopt},
      {"0ab=", std::nullopt},
      {"", std::string()},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64url(c.text), c.bytes) << to_hex(c.text);
}

// 43 characters carry 258 bits, two more than 32 bytes need, and those two must be zero. A final
// 'E' is 000100 and passes; 'F' is 000101 and would be a second spelling of the same key.
TEST(AccessKeyTest, KeyTextsAreExactly32BytesOfCanonicalBase64url) {
  const struct {
    std::string text;
    bool key;
  } cases[] = {
      {"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE", true},
      {"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdF", false},  // bits past the 32 bytes
      {"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCd", false},   // 31 bytes and a half
      {"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/AbCdE", false},  // standard alphabet
      {"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE=", false},
      {"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789\xff_AbCdE", false},  // a byte outside the alphabet
      {"AbCdEfGhIjKlMnOpQrStUv", false},                          // the earlier 16-byte key
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_access_key_text(c.text), c.key) << c.text;
}

TEST(AccessKeyTest, AStoredKeyWithAByteOutsideTheAlphabetIsReplaced) {
  testing::TempDir dir;
  // The escape stops at the underscore, which is no hex digit, so the text still has 43 bytes and
  // its length alone does not betray the damage.
  const std::string damaged = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789\xff_AbCdE";
  testing::write_text(dir / "access_key", damaged);
  auto key = load_or_create_access_key(dir.path());
  ASSERT_TRUE(key.ok());
  EXPECT_NE(key.value(), damaged);
  EXPECT_TRUE(is_access_key_text(key.value()));
  // Checks the characters directly, without relying on is_access_key_text to know the alphabet.
  EXPECT_EQ(key.value().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(AccessKeyTest, CreatedOnceKeptPrivateAndAnOldKeyReplacedOnce) {
  testing::TempDir dir;
  const auto path = dir / "access_key";
  testing::write_text(path, "AbCdEfGhIjKlMnOpQrStUv\n");  // an earlier version's key
  auto first = load_or_create_access_key(dir.path());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(is_access_key_text(first.value()));
  EXPECT_EQ(first.value().size(), 43u);
  // The file holds the returned text exactly, with no newline added.
  EXPECT_EQ(read_file(path).value(), first.value());
  // Only the owner may read and write. The mask leaves out set-id and sticky bits, which are not
  // part of the question.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second load must return the stored key; making a new one each time would lock out phones
  // that hold the first.
  auto again = load_or_create_access_key(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), first.value());

  auto replaced = replace_access_key(dir.path());
  ASSERT_TRUE(replaced.ok());
  EXPECT_NE(replaced.value(), first.value());
  // Loading again proves that the replacement was written to disk and not just returned.
  EXPECT_EQ(load_or_create_access_key(dir.path()).value(), replaced.value());
}

}  // namespace
}  // namespace quillbox
