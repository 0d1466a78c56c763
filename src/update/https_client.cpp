/*
 * Performs HTTPS GET requests that block the caller but still obey deadlines. A client is built
 * once from trust settings and options; each request then gets a response object with its own
 * connection and event loop. Opening it resolves, connects, does the TLS handshake, sends the
 * request and reads the header, in that order, and the caller then pulls the body piece by piece.
 * Each network step is started asynchronously and driven to its end by one helper on the calling
 * thread. A single deadline, fixed when the request begins, covers everything up to the last body
 * byte.
 */
#include "update/https_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>

namespace quillbox {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct HttpsClient::Context {
  HttpsClientOptions options;
  ssl::context tls{ssl::context::tls_client};
};

namespace {

Error system_error(const boost::system::error_code& ec) { return Error(ec.message()); }

// Needed because the TLS server name extension carries host names only, so it is left out for a
// numeric address.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Owns one connection for one request. `open()` must succeed before the other methods are used.
// `io_` is declared before the stream because the stream is built on it and must be destroyed
// first.
class BeastResponse final : public HttpsResponse {
 public:
  BeastResponse(ssl::context& tls, Clock::time_point deadline) : stream_(io_, tls), deadline_(deadline) {
    // Beast limits a response body by default and would break off a large download with an error,
    // so the size limit is left to the caller.
    parser_.body_limit(boost::none);
  }

  Result<void> open(const HttpsUrl& url, const HttpsClientOptions& options) {
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    auto resolved = run(
        [&](auto done) {
          resolver.async_resolve(url.host, url.port, [&endpoints, done](auto ec, auto results) {
            endpoints = results;
            done(ec);
          });
        },
        deadline_, [&] { resolver.cancel(); });
    if (!resolved) return resolved;

    // The connection gets its own shorter limit but never more than the request has left: with a
    // 10-second connect timeout and 4 seconds remaining, it gets 4. All resolved endpoints share
    // that time.
    const auto connect_deadline = std::min(deadline_, Clock::now() + options.connect_timeout);
    auto connected = run(
        [&](auto done) {
          net::async_connect(stream_.lowest_layer(), endpoints, [done](auto ec, const auto&) { done(ec); });
        },
        connect_deadline, [&] { close(); });
    if (!connected) return connected;

    if (!is_ip_literal(url.host) && SSL_set_tlsext_host_name(stream_.native_handle(), url.host.c_str()) != 1) {
      return Error("failed to set the TLS server name");
    }
    stream_.set_verify_mode(ssl::verify_peer);
    // Verifying the chain alone would accept a valid certificate issued for another host. Both
    // settings must be in place before the handshake starts.
    stream_.set_verify_callback(ssl::host_name_verification(url.host));
    auto shaken =
        run([&](auto done) { stream_.async_handshake(ssl::stream_base::client, done); }, deadline_, [&] { close(); });
    if (!shaken) return shaken;

    http::request<http::empty_body> request{http::verb::get, url.target, 11};
    request.set(http::field::host, url.port == "443" ? url.host : url.host + ":" + url.port);
    request.set(http::field::user_agent, options.user_agent);
    request.set(http::field::connection, "close");
    auto sent = run([&](auto done) { http::async_write(stream_, request, [done](auto ec, std::size_t) { done(ec); }); },
                    deadline_, [&] { close(); });
    if (!sent) return sent;
    // Stops after the header. Body bytes that came with it stay in `buffer_`, which is why the
    // buffer is a member and is passed on to each later read.
    return run(
        [&](auto done) {
          http::async_read_header(stream_, buffer_, parser_, [done](auto ec, std::size_t) { done(ec); });
        },
        deadline_, [&] { close(); });
  }

  unsigned status() const override { return parser_.get().result_int(); }
  std::optional<std::uint64_t> content_length() const override {
    const auto length = parser_.content_length();
    if (!length) return std::nullopt;
    return *length;
  }

  // Returns the number of bytes placed in `out`, and 0 only at the end of the body. The parser
  // lowers `size` as it fills the buffer: if 30,000 of 32,768 remain, 2,768 bytes were read. A
  // step may yield no body bytes, for instance when it only consumed chunk framing, so the loop
  // goes on. `need_buffer` just says that `out` is full.
  Result<std::size_t> read_some(char* out, std::size_t size) override {
    while (!parser_.is_done()) {
      parser_.get().body().data = out;
      parser_.get().body().size = size;
      auto read = run(
          [&](auto done) {
            http::async_read_some(stream_, buffer_, parser_, [done](auto ec, std::size_t) { done(ec); });
          },
          deadline_, [&] { close(); }, http::error::need_buffer);
      if (!read) return std::move(read).take_error();
      const auto n = size - parser_.get().body().size;
      if (n > 0) return n;
    }
    return std::size_t{0};
  }

 private:
  // Runs one asynchronous step to its end or until the deadline, when
  // `cancel` stops it. `harmless` is an error code that means success.
  template <class Start, class Cancel>
  Result<void> run(Start start, Clock::time_point deadline, Cancel cancel, boost::system::error_code harmless = {}) {
    bool finished = false;
    boost::system::error_code result;
    start([&finished, &result](const boost::system::error_code& ec) {
      finished = true;
      result = ec;
    });
    // An event loop that ran out of work stays stopped, so without the restart the next step would
    // never run.
    io_.restart();
    io_.run_until(deadline);
    if (!finished) {
      // The handler refers to local variables here and in the caller, so it must have run before
      // this returns. Cancelling makes it finish with an error, and the second run waits for that.
      cancel();
      io_.restart();
      io_.run();
      return Error("the request timed out");
    }
    if (result && result != harmless) return system_error(result);
    return success();
  }

  void close() {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  net::io_context io_;
  ssl::stream<tcp::socket> stream_;
  boost::beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  Clock::time_point deadline_;
};

}  // namespace

// Splits "host:8443/a/b" after the scheme into host, port 8443 and target "/a/b"; without a port
// or path they become 443 and "/". The scheme must be in lowercase, and user names before an "@"
// are refused.
std::optional<HttpsUrl> parse_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  auto authority = url.substr(0, slash);
  HttpsUrl parts;
  parts.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port = "443";
  // An IPv6 address contains colons itself, so its brackets mark where it ends and a port may
  // begin. The host is stored without them.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(authority.substr(1, close - 1));
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    parts.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (parts.host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  parts.port = std::string(port);
  return parts;
}

// The trust sources add up, and no system store is loaded unless the options name it. A listed
// file that does not exist is skipped, while one that cannot be loaded fails the build.
Result<HttpsClient> HttpsClient::build(HttpsClientOptions options) {
  auto context = std::make_shared<Context>();
  boost::system::error_code ec;
  context->tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return system_error(ec);
  if (!options.trust.pem.empty()) {
    context->tls.add_certificate_authority(net::buffer(options.trust.pem), ec);
    if (ec) return system_error(ec);
  }
  for (const auto& file : options.trust.files) {
    std::error_code missing;
    if (!std::filesystem::exists(file, missing)) continue;
    context->tls.load_verify_file(file.string(), ec);
    if (ec) return system_error(ec);
  }
  for (const auto& folder : options.trust.folders) {
    context->tls.add_verify_path(folder.string(), ec);
    if (ec) return system_error(ec);
  }
  context->options = std::move(options);
  return HttpsClient(std::move(context));
}

// Success means only that a header arrived: an error status or a redirect is returned like any
// other response, and the caller has to test it. Time the caller spends between body reads counts
// against the total timeout too.
Result<std::unique_ptr<HttpsResponse>> HttpsClient::get(std::string_view url) const {
  const auto deadline = Clock::now() + context_->options.total_timeout;
  auto parts = parse_https_url(url);
  if (!parts) return Error("not an https url: " + std::string(url));
  auto response = std::make_unique<BeastResponse>(context_->tls, deadline);
  if (auto opened = response->open(*parts, context_->options); !opened) return std::move(opened).take_error();
  return std::unique_ptr<HttpsResponse>(std::move(response));
}

}  // namespace quillbox
