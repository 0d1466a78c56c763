// What a client sends on one connection, up to the answers: the input's
// first byte says in what pieces the rest arrives (1 to 255 bytes; 0: all
// at once), and the server's parsing, limits and request handling answer
// each request in turn while the connection stays open, as the HTTP session
// does. Every answer must be one the server gives, in the request's HTTP
// version, with a length that matches its body.

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "web/phone_page.hpp"
#include "web/request_handler.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using quillbox::fuzz::check;

// The client's bytes as the network hands them over.
class Connection {
 public:
  Connection(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(piece == 0 ? bytes.size() : piece) {}

  // Appends the next piece to `buffer`; false once the client has sent all.
  bool receive(beast::flat_buffer& buffer) {
    if (rest_.empty()) return false;
    const auto n = std::min(piece_, rest_.size());
    auto space = buffer.prepare(n);
    std::memcpy(space.data(), rest_.data(), n);
    buffer.commit(n);
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

// The request read from the connection, or the error that ended reading.
beast::error_code read_request(Connection& connection, beast::flat_buffer& buffer,
                               quillbox::HttpRequestParser& parser) {
  parser.body_limit(quillbox::kRequestBodyLimit);
  std::size_t header_bytes = 0;
  for (;;) {
    const auto ec = quillbox::feed_request_header(parser, buffer, header_bytes);
    if (ec != http::error::need_more) {
      if (ec) return ec;
      break;
    }
    if (!connection.receive(buffer))
      return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
  }
  // The body, as Beast's read takes it.
  while (!parser.is_done()) {
    if (buffer.size() == 0 && !connection.receive(buffer)) return http::error::partial_message;
    beast::error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == http::error::need_more) {
      if (!connection.receive(buffer)) return http::error::partial_message;
      continue;
    }
    if (ec) return ec;
  }
  return {};
}

void check_response(const quillbox::HttpResponse& response, unsigned version) {
  const auto status = response.result_int();
  check(status == 200 || status == 403 || status == 404 || status == 405 || status == 411 || status == 413 ||
            status == 431,
        "an answer the server never gives");
  check(response.version() == version, "an answer in another HTTP version");
  const auto length = response.find(http::field::content_length);
  check(length != response.end() && length->value() == std::to_string(response.body().size()),
        "an answer whose length is not its body's");
  std::ostringstream written;
  written << response;
  check(written.str().size() > response.body().size(), "an answer that does not write");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto settings =
      std::make_shared<const quillbox::AppConfig>(quillbox::AppConfig::defaults(quillbox::UiLanguage::EnUs));
  static quillbox::PhonePageCache pages;
  Connection connection(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0]);
  beast::flat_buffer buffer;
  for (;;) {
    quillbox::HttpRequestParser parser;
    if (const auto ec = read_request(connection, buffer, parser)) {
      if (const auto answer = quillbox::unreadable_request_answer(ec)) {
        check(!answer->keep_alive(), "an unreadable request leaves its connection open");
        check_response(*answer, 11);
      }
      return 0;
    }
    const auto request = parser.release();
    auto outcome = quillbox::handle_request(request, {*settings, [] { return pages.page(settings); }});
    if (std::holds_alternative<quillbox::UpgradeToWebSocket>(outcome)) {
      check(beast::websocket::is_upgrade(request), "an upgrade for a request that asks for none");
      return 0;
    }
    const auto& response = std::get<quillbox::HttpResponse>(outcome);
    check_response(response, request.version());
    if (!response.keep_alive()) return 0;
  }
}
