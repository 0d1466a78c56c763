#include "web/request_handler.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <optional>

#include "i18n/text_tables.hpp"
#include "web/help_page.hpp"
#include "web/phone_page.hpp"

namespace quillbox {
namespace {

namespace http = boost::beast::http;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// A request target's path and query. The absolute form
// ("http://host:port/path?query", which servers must accept) loses its
// scheme and authority: routing never looks at them, and the Host and
// Origin checks read the headers.
struct Target {
  std::string_view path;
  std::optional<std::string_view> query;
};

Target split_target(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (starts_with_ignoring_case(target, scheme)) {
      target.remove_prefix(scheme.size());
      target.remove_prefix(std::min(target.find_first_of("/?"), target.size()));
      break;
    }
  }
  Target out;
  const auto q = target.find('?');
  out.path = target.substr(0, q);
  if (q != std::string_view::npos) out.query = target.substr(q + 1);
  if (out.path.empty()) out.path = "/";
  return out;
}

// The value of one query parameter, as sent.
std::optional<std::string_view> query_param(std::string_view target, std::string_view name) {
  auto query = split_target(target).query.value_or("");
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto part = query.substr(0, amp);
    const auto eq = part.find('=');
    if (part.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A page elsewhere in the phone's (or the PC's) browser must not reach the
// keyboard.
bool same_origin(const HttpRequest& request) {
  const auto origin = request.find(http::field::origin);
  if (origin == request.end()) return true;
  const auto host = request.find(http::field::host);
  return host != request.end() && origin->value() == "http://" + std::string(host->value());
}

}  // namespace

// Beast's parser holds its header limit against each piece of input it is
// given, and it takes complete fields as they come: a header of many short
// lines, in many pieces, would never reach the limit. So the header's bytes
// are counted here: parsed ones, and waiting ones once they fill what is
// left of the limit without ending the header.
boost::beast::error_code feed_request_header(HttpRequestParser& parser, boost::beast::flat_buffer& buffer,
                                             std::size_t& header_bytes) {
  while (buffer.size() > 0) {
    boost::beast::error_code ec;
    parser.header_limit(static_cast<std::uint32_t>(kRequestHeaderLimit - header_bytes));
    const auto used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    header_bytes += used;
    if (header_bytes > kRequestHeaderLimit ||
        (ec == http::error::need_more && buffer.size() >= kRequestHeaderLimit - header_bytes)) {
      ec = http::error::header_limit;
    }
    if (ec == http::error::need_more) break;
    if (ec) return ec;
    // No page sends a chunked body, and Beast 1.81's chunk parser fails an
    // assertion when the end of one arrives in small pieces.
    if (parser.is_header_done()) return parser.chunked() ? http::error::bad_transfer_encoding : ec;
  }
  return http::error::need_more;
}

std::optional<HttpResponse> unreadable_request_answer(boost::beast::error_code ec) {
  if (ec == http::error::header_limit) return empty_response(http::status::request_header_fields_too_large, 11, false);
  if (ec == http::error::body_limit) return empty_response(http::status::payload_too_large, 11, false);
  if (ec == http::error::bad_transfer_encoding) return empty_response(http::status::length_required, 11, false);
  return std::nullopt;
}

HttpResponse empty_response(http::status status, unsigned version, bool keep_alive) {
  HttpResponse response{status, version};
  response.set(http::field::server, "Quillbox");
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

RequestOutcome handle_request(const HttpRequest& request, const RequestContext& context) {
  const auto path = split_target(request.target()).path;
  const unsigned version = request.version();
  const bool keep_alive = request.keep_alive();
  if (path != "/" && path != "/index.html" && path != "/favicon.ico" && path != kPageIconPath &&
      path != kLanGuidePath) {
    return empty_response(http::status::not_found, version, keep_alive);
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return empty_response(http::status::method_not_allowed, version, keep_alive);
  }

  HttpResponse response{http::status::ok, version};
  response.set(http::field::server, "Quillbox");
  response.keep_alive(keep_alive);
  if (path == kLanGuidePath) {
    // Public help: it neither asks for the key nor hands one out, whatever
    // the request carries.
    const auto asked = query_param(request.target(), "lang");
    const auto language = asked ? parse_language_code(*asked) : std::nullopt;
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.set("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = SharedText(build_lan_guide_page(language.value_or(resolve_language(context.settings.language))));
    response.prepare_payload();
    return response;
  }
  if (path == "/favicon.ico") {
    response.set(http::field::content_type, "image/x-icon");
    response.body() = SharedText::lasting(program_icon());
    response.prepare_payload();
    return response;
  }
  if (path == kPageIconPath) {
    // Asked for with every page load; it changes only with the program.
    response.set(http::field::content_type, "image/png");
    response.set(http::field::cache_control, "max-age=86400");
    response.body() = SharedText::lasting(page_icon());
    response.prepare_payload();
    return response;
  }

  // The page holds nothing private: anyone may load it, and what it
  // types needs the key that only the address's fragment carries.
  if (path == "/" && boost::beast::websocket::is_upgrade(request)) {
    if (same_origin(request)) return UpgradeToWebSocket{};
    return empty_response(http::status::forbidden, version, false);
  }

  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  if (auto page = context.phone_page ? context.phone_page() : nullptr) response.body() = SharedText(std::move(page));
  response.prepare_payload();
  return response;
}

}  // namespace quillbox
