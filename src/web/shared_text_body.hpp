#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quillbox {

// Text that a response owns, shares with other responses (the built phone
// page) or borrows from the program (an embedded asset), so that sending a
// large page copies nothing. Reads as a string_view.
class SharedText : public std::string_view {
 public:
  SharedText() = default;
  explicit SharedText(std::shared_ptr<const std::string> text)
      : std::string_view(text ? std::string_view(*text) : std::string_view()), owner_(std::move(text)) {}
  explicit SharedText(std::string text) : SharedText(std::make_shared<const std::string>(std::move(text))) {}

  // Text that stays in place for the life of the program.
  static SharedText lasting(std::string_view text) {
    SharedText out;
    static_cast<std::string_view&>(out) = text;
    return out;
  }

 private:
  std::shared_ptr<const std::string> owner_;
};

// A Beast body that sends a SharedText as it is. Beast names the members.
struct SharedTextBody {
  using value_type = SharedText;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class writer {  // NOLINT(readability-identifier-naming)
   public:
    using const_buffers_type = boost::asio::const_buffer;  // NOLINT(readability-identifier-naming)

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      return std::make_pair(const_buffers_type(body_.data(), body_.size()), false);
    }

   private:
    const value_type& body_;
  };
};

}  // namespace quillbox
