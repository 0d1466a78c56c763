#pragma once

#include <boost/beast/http.hpp>

#include <functional>
#include <memory>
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
