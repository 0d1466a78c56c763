#pragma once

// A phone for tests: a blocking WebSocket client that speaks the encrypted
// link (hello, auth, sealed frames) or, for refusal tests, anything else.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "web/access_key.hpp"
#include "web/link_crypto.hpp"

namespace quillbox::testing {

class LinkPhone {
 public:
  // Connects and completes the WebSocket handshake; throws when refused.
  explicit LinkPhone(std::uint16_t port, const std::string& target = "/",
                     std::optional<std::string> origin = std::nullopt)
      : ws_(ioc_) {
    namespace websocket = boost::beast::websocket;
    ws_.next_layer().connect({boost::asio::ip::address_v4::loopback(), port});
    // No test waits forever for a server that does not answer.
    const timeval limit{5, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (origin) request.set(boost::beast::http::field::origin, *origin);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
  }

  // Reads the hello and answers it with `key` (the text form); the cipher
  // is then ready, but nothing sealed has been sent.
  bool answer_hello(const std::string& key, std::string client_salt = random_bytes(kLinkSaltBytes)) {
    const auto hello_text = receive_raw();
    auto hello = parse_json(hello_text.value_or(""));
    if (!hello || !hello->is_object() || hello->value("type", "") != "hello" || hello->value("v", 0) != 1) {
      return false;
    }
    auto server_salt = decode_base64url(hello->value("salt", ""));
    if (!server_salt || server_salt->size() != kLinkSaltBytes) return false;
    hello_ = hello_text;
    Json auth = Json::object();
    auth["type"] = "auth";
    auth["salt"] = encode_base64url(client_salt);
    send_text(to_compact_json(auth));
    const auto key_bytes = access_key_bytes(key).value_or(std::string(kAccessKeyBytes, '\0'));
    up_ = derive_link_key(key_bytes, LinkDirection::PhoneToPc, *server_salt, client_salt);
    down_ = derive_link_key(key_bytes, LinkDirection::PcToPhone, *server_salt, client_salt);
    return true;
  }

  // The whole handshake: the hello answered, "ready" sealed, and the
  // rules and settings the PC sends in return read. False when refused.
  bool link(const std::string& key) {
    if (!answer_hello(key)) return false;
    send(R"({"type":"ready"})");
    rules_ = receive();
    config_ = receive();
    return rules_.find("\"rules_update\"") != std::string::npos &&
           config_.find("\"config_update\"") != std::string::npos;
  }

  // A message sealed with the next counter.
  void send(const std::string& message) { send_binary(seal_link_frame(up_, sent_++, message)); }
  std::string seal_next(const std::string& message) { return seal_link_frame(up_, sent_++, message); }

  void send_text(const std::string& text) {
    ws_.text(true);
    boost::beast::error_code ignored;
    ws_.write(boost::asio::buffer(text), ignored);
  }
  void send_binary(const std::string& data) {
    ws_.binary(true);
    boost::beast::error_code ignored;
    ws_.write(boost::asio::buffer(data), ignored);
  }

  // The next frame as received; none when the connection ended.
  std::optional<std::string> receive_raw() {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      if (ec == boost::beast::websocket::error::closed) close_code_ = ws_.reason().code;
      return std::nullopt;
    }
    last_was_text_ = ws_.got_text();
    return boost::beast::buffers_to_string(buffer.data());
  }

  // The next message opened; empty when the connection ended or a frame
  // did not open.
  std::string receive() {
    auto frame = receive_raw();
    if (!frame || last_was_text_) return {};
    auto message = open_link_frame(down_, received_, *frame);
    if (!message) return {};
    ++received_;
    return message.value();
  }

  // Reads until the server closes; its close code (0 for none).
  unsigned wait_for_close() {
    while (receive_raw()) {
    }
    return close_code_;
  }

  void close() {
    boost::beast::error_code ignored;
    ws_.close(boost::beast::websocket::close_code::normal, ignored);
  }
  // Hangs up without the closing handshake, as a phone that goes away does.
  void drop() {
    boost::beast::error_code ignored;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

  const std::string& initial_rules() const { return rules_; }
  const std::string& initial_config() const { return config_; }
  const std::optional<std::string>& hello() const { return hello_; }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  LinkKey up_{};
  LinkKey down_{};
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  bool last_was_text_ = false;
  unsigned close_code_ = 0;
  std::optional<std::string> hello_;
  std::string rules_;
  std::string config_;
};

}  // namespace quillbox::testing
