/*
 * Encodes bytes as base64 through OpenSSL; the URL-safe form is derived from the standard one.
 */
#include "core/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace quillbox {

std::string base64_encode(std::string_view bytes) {
  // Four characters per started group of three: 4 bytes give 8. The encoder's closing NUL falls on
  // the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

}  // namespace quillbox
