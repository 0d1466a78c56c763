#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/certificate_store.hpp"

namespace quillbox {

struct HttpsClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // From the start of the request to the last byte of the body.
  std::chrono::milliseconds total_timeout{30'000};
  std::string user_agent;
  TrustAnchors trust;
};

// One GET in progress: the status line and headers have arrived; the body
// is read piece by piece.
class HttpsResponse {
 public:
  virtual ~HttpsResponse() = default;
  virtual unsigned status() const = 0;
  bool is_success() const { return status() >= 200 && status() < 300; }
  // The Content-Length the server announced, if any.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // Reads up to `size` body bytes into `out`; 0 at the end of the body.
  virtual Result<std::size_t> read_some(char* out, std::size_t size) = 0;
};

// An HTTPS client that checks the server's certificate chain against the
// given anchors and its name against the URL's host.
class HttpsClient {
 public:
  // Fails when the TLS context cannot be set up with the anchors.
  static Result<HttpsClient> build(HttpsClientOptions options);

  // Connects, sends GET for an "https://host[:port]/path" URL and reads the
  // response head. Redirects are not followed.
  Result<std::unique_ptr<HttpsResponse>> get(std::string_view url) const;

 private:
  struct Context;
  explicit HttpsClient(std::shared_ptr<Context> context) : context_(std::move(context)) {}
  std::shared_ptr<Context> context_;
};

// The parts of an HTTPS URL; none for anything else.
struct HttpsUrl {
  std::string host;
  std::string port;
  std::string target;
};
std::optional<HttpsUrl> parse_https_url(std::string_view url);

}  // namespace quillbox
