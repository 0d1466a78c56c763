/*
 * Runs one table of byte strings through both encoders, the padded standard one and the unpadded
 * URL one, and compares the results with the texts in the same row.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillbox {
namespace {

// RFC 4648 section 10, plus bytes that use the two alphabets' last letters.
TEST(Base64Test, EncodesTheStandardVectorsInBothAlphabets) {
  struct Case {
    // Rows with NUL bytes pass an explicit length, since a plain literal would end at the first
    // NUL.
    std::string bytes;
    const char* standard;
    const char* url;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, hence "+/+/" and "-_-_".
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\0\0\xff", 4), "AAAA/w==", "AAAA_w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard) << c.standard;
    EXPECT_EQ(base64url_encode(c.bytes), c.url) << c.url;
  }
}

}  // namespace
}  // namespace quillbox
