#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/app_config.hpp"
#include "web/shared_text_body.hpp"

namespace quillbox {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
// Responses share or borrow their bodies: the phone page is built once and
// sent to every phone as it is.
using HttpResponse = boost::beast::http::response<SharedTextBody>;

// The request is a WebSocket opening handshake that may go ahead.
struct UpgradeToWebSocket {};

using RequestOutcome = std::variant<HttpResponse, UpgradeToWebSocket>;

// What one request may hold: the request line and all header fields
// together, and the body.
inline constexpr std::size_t kRequestHeaderLimit = 8 * 1024;
inline constexpr std::size_t kRequestBodyLimit = 16 * 1024;

using HttpRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Feeds what `buffer` holds of a request's header to `parser` and consumes
// it; `header_bytes` counts what the header has taken so far (0 for a new
// request). need_more: the header is not complete yet; header_limit: it
// would grow past kRequestHeaderLimit; bad_transfer_encoding: the body is
// chunked, which the server does not read; another error: a malformed
// request; success: the header is complete, and the rest is the body's.
boost::beast::error_code feed_request_header(HttpRequestParser& parser, boost::beast::flat_buffer& buffer,
                                             std::size_t& header_bytes);

// The answer to a request that could not be read, after which the
// connection closes: 431 for a header over its limit, 413 for a body over
// its limit, 411 for a chunked body or a transfer coding that conflicts
// with the length; none for anything else (the connection just closes).
std::optional<HttpResponse> unreadable_request_answer(boost::beast::error_code ec);

// What answering a request needs besides the request.
struct RequestContext {
  const AppConfig& settings;
  // The phone page for these settings, asked for only when it is served.
  std::function<std::shared_ptr<const std::string>()> phone_page;
};

// Routing and access: "/", "/index.html", "/favicon.ico", the page's icon
// and the LAN guide for GET and HEAD (405 for other methods, 404 elsewhere), by the target's
// path in origin or absolute form. The page, the icon and the guide are
// served to anyone; an upgrade needs a same-origin Origin when one is sent
// (the link itself is then encrypted with the access key). A HEAD request
// gets the GET answer: the caller
// leaves out the body.
RequestOutcome handle_request(const HttpRequest& request, const RequestContext& context);

// An answer without a body.
HttpResponse empty_response(boost::beast::http::status status, unsigned version, bool keep_alive);

}  // namespace quillbox
