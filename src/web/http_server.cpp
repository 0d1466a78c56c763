// The LAN server of one run: HTTP for the page and the icon, WebSocket for
// the phones. One io_context, run by exactly two worker threads.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/file.hpp"
#include "i18n/text_tables.hpp"
#include "platform/thread_name.hpp"
#include "web/access_key.hpp"
#include "web/phone_page.hpp"
#include "web/web_service.hpp"

namespace quillbox {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Limits that keep hostile or broken clients from growing memory or tying
// up the workers; the README lists them.
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 16 * 1024;
constexpr std::size_t kMessageLimit = 256 * 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxConnections = 256;
constexpr auto kShutdownGrace = std::chrono::seconds(5);
constexpr std::string_view kKeyCookie = "quillboxKey";

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

// The value of one query parameter, as sent (keys never need decoding).
std::optional<std::string_view> query_param(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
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

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    auto part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    const auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

class Server;

// ---- WebSocket connection task ----

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(tcp::socket&& socket, std::shared_ptr<ServiceState> state, std::shared_ptr<Server> server);
  ~WebSocketSession();

  void start(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    ws_.read_message_max(kMessageLimit);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "Quillbox"); }));
    ws_.async_accept(request, beast::bind_front_handler(&WebSocketSession::on_accept, shared_from_this()));
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;  // never became a connection: nothing to report
    id_ = state_->next_connection_id.fetch_add(1);
    const auto count = state_->connection_count.fetch_add(1) + 1;
    state_->post(app_event::ConnectionCountChanged{count});
    opened_ = true;
    state_->register_connection(id_, beast::get_lowest_layer(ws_).socket().native_handle());
    std::weak_ptr<WebSocketSession> weak = shared_from_this();
    subscription_ = state_->broadcast.subscribe([weak] {
      if (auto self = weak.lock()) {
        asio::post(self->ws_.get_executor(), [self] { self->flush_broadcasts(); });
      }
    });
    read();
  }

  void read() { ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::on_read, shared_from_this())); }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return finish();
    if (ws_.got_text()) {
      const auto data = buffer_.cdata();
      const std::string_view frame(static_cast<const char*>(data.data()), data.size());
      // Handled to its end before the next frame is read; broadcasts to
      // this phone wait meanwhile, since they run on the same strand.
      if (state_->on_client_text) state_->on_client_text(*state_, id_, frame);
    }
    buffer_.consume(buffer_.size());
    if (finished_) return;
    read();
  }

  void flush_broadcasts() {
    if (finished_ || !subscription_) return;
    while (auto message = subscription_->try_receive()) outbox_.push_back(std::move(*message));
    if (subscription_->closed()) {
      finished_by_close_ = true;
    }
    write_next();
  }

  void write_next() {
    if (writing_ || finished_) return;
    if (outbox_.empty()) {
      if (finished_by_close_) {
        ws_.async_close(websocket::close_code::going_away,
                        [self = shared_from_this()](beast::error_code) { self->finish(); });
      }
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->outbox_.pop_front();
      if (ec) return self->finish();
      self->write_next();
    });
  }

  // The end of a connection that was not cancelled by a stop.
  void finish() {
    if (finished_ || !opened_) return;
    finished_ = true;
    subscription_.reset();
    outbox_.clear();
    state_->unregister_connection(id_);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    state_->input.forget_connection(id_);
    auto current = state_->connection_count.load();
    std::uint64_t next;
    do {
      next = current > 0 ? current - 1 : 0;
    } while (!state_->connection_count.compare_exchange_weak(current, next));
    state_->post(app_event::ConnectionCountChanged{next});
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<ServiceState> state_;
  std::shared_ptr<Server> server_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Broadcast<std::string>::Subscription> subscription_;
  std::deque<std::string> outbox_;
  std::uint64_t id_ = 0;
  bool opened_ = false;
  bool writing_ = false;
  bool finished_ = false;
  bool finished_by_close_ = false;
};

// ---- HTTP session ----

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<ServiceState> state, std::shared_ptr<Server> server);
  ~HttpSession();

  void start() {
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read, shared_from_this()));
  }

  // At shutdown: a session waiting for a request closes now; one that is
  // answering closes after its answer.
  void stop() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      if (self->idle_) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        self->stream_.cancel();
      }
    });
  }

 private:
  void read() {
    if (stopping_) return close();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kRequestTimeout);
    idle_ = true;
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    idle_ = false;
    if (ec == http::error::end_of_stream) return close();
    if (ec) {
      // Oversized or malformed requests get a plain answer when possible.
      if (ec == http::error::header_limit || ec == http::error::body_limit) {
        return send(plain(http::status::payload_too_large, 11, false), false);
      }
      return close();
    }
    auto request = parser_->release();
    handle(std::move(request));
  }

  http::response<http::string_body> plain(http::status status, unsigned version, bool keep_alive) {
    http::response<http::string_body> response{status, version};
    response.set(http::field::server, "Quillbox");
    response.keep_alive(keep_alive);
    response.prepare_payload();
    return response;
  }

  void handle(http::request<http::string_body> request);

  void send(http::response<http::string_body> response, bool head_only) {
    auto shared = std::make_shared<http::response<http::string_body>>(std::move(response));
    const bool keep_alive = shared->keep_alive() && !stopping_;
    if (head_only) {
      // HEAD carries the headers of GET, Content-Length included, but no body.
      auto head = std::make_shared<http::response<http::empty_body>>(shared->result(), shared->version());
      for (const auto& field : *shared) head->set(field.name_string(), field.value());
      head->keep_alive(keep_alive);
      http::async_write(stream_, *head,
                        [self = shared_from_this(), head, keep_alive](beast::error_code ec, std::size_t) {
                          self->after_write(ec, keep_alive);
                        });
      return;
    }
    shared->keep_alive(keep_alive);
    http::async_write(stream_, *shared,
                      [self = shared_from_this(), shared, keep_alive](beast::error_code ec, std::size_t) {
                        self->after_write(ec, keep_alive);
                      });
  }

  void after_write(beast::error_code ec, bool keep_alive) {
    if (ec || !keep_alive) return close();
    read();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  bool authorized(const http::request<http::string_body>& request, bool& from_query) const {
    from_query = false;
    if (auto key = query_param(request.target(), "k"); key && access_key_matches(*key, state_->access_key)) {
      from_query = true;
      return true;
    }
    if (auto cookie = request.find(http::field::cookie); cookie != request.end()) {
      if (auto key = cookie_value(cookie->value(), kKeyCookie); key && access_key_matches(*key, state_->access_key)) {
        return true;
      }
    }
    return false;
  }

  beast::tcp_stream stream_;
  std::shared_ptr<ServiceState> state_;
  std::shared_ptr<Server> server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool idle_ = false;
  bool stopping_ = false;
};

// ---- listener ----

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& ioc, std::shared_ptr<ServiceState> state)
      : ioc_(ioc), acceptor_(asio::make_strand(ioc)), state_(std::move(state)) {}

  beast::error_code bind(std::uint16_t port) {
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  }

  void accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), beast::bind_front_handler(&Server::on_accept, shared_from_this()));
  }

  // Stops accepting and asks every HTTP session to finish.
  void begin_shutdown() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
    });
    std::vector<std::shared_ptr<HttpSession>> sessions;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto& weak : http_sessions_) {
        if (auto s = weak.lock()) sessions.push_back(s);
      }
    }
    for (auto& s : sessions) s->stop();
  }

  // Waits until the HTTP sessions in progress have ended, for a while.
  void wait_for_http_sessions() {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, kShutdownGrace, [this] { return http_count_ == 0; });
  }

  void http_session_started(const std::weak_ptr<HttpSession>& session) {
    std::lock_guard lock(mutex_);
    ++http_count_;
    http_sessions_.push_back(session);
  }
  void http_session_ended() {
    std::lock_guard lock(mutex_);
    --http_count_;
    std::erase_if(http_sessions_, [](const auto& weak) { return weak.expired(); });
    if (http_count_ == 0) idle_.notify_all();
  }
  void connection_opened() { ++connections_; }
  void connection_closed() { --connections_; }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      if (connections_.load() >= kMaxConnections || stopping()) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        auto session = std::make_shared<HttpSession>(std::move(socket), state_, shared_from_this());
        http_session_started(session);
        session->start();
      }
    }
    accept();
  }

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  std::shared_ptr<ServiceState> state_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::weak_ptr<HttpSession>> http_sessions_;
  std::size_t http_count_ = 0;
  bool stopping_ = false;
  std::atomic<std::size_t> connections_{0};
};

WebSocketSession::WebSocketSession(tcp::socket&& socket, std::shared_ptr<ServiceState> state,
                                   std::shared_ptr<Server> server)
    : ws_(std::move(socket)), state_(std::move(state)), server_(std::move(server)) {
  server_->connection_opened();
}

WebSocketSession::~WebSocketSession() { server_->connection_closed(); }

HttpSession::HttpSession(tcp::socket&& socket, std::shared_ptr<ServiceState> state, std::shared_ptr<Server> server)
    : stream_(std::move(socket)), state_(std::move(state)), server_(std::move(server)) {
  server_->connection_opened();
}

HttpSession::~HttpSession() {
  server_->connection_closed();
  server_->http_session_ended();
}

void HttpSession::handle(http::request<http::string_body> request) {
  const auto path = target_path(request.target());
  const bool known = path == "/" || path == "/index.html" || path == "/favicon.ico";
  const unsigned version = request.version();
  const bool keep_alive = request.keep_alive();
  if (!known) return send(plain(http::status::not_found, version, keep_alive), false);
  const auto method = request.method();
  if (method != http::verb::get && method != http::verb::head) {
    return send(plain(http::status::method_not_allowed, version, keep_alive), false);
  }
  const bool head = method == http::verb::head;

  if (path == "/favicon.ico") {
    http::response<http::string_body> response{http::status::ok, version};
    response.set(http::field::server, "Quillbox");
    response.set(http::field::content_type, "image/x-icon");
    response.body() = std::string(program_icon());
    response.keep_alive(keep_alive);
    response.prepare_payload();
    return send(std::move(response), head);
  }

  bool from_query = false;
  const bool allowed = authorized(request, from_query);

  if (path == "/" && websocket::is_upgrade(request)) {
    // A page elsewhere in the phone's (or the PC's) browser must not reach
    // the keyboard: the key and a same-origin Origin are both required.
    bool origin_ok = true;
    if (auto origin = request.find(http::field::origin); origin != request.end()) {
      auto host = request.find(http::field::host);
      origin_ok = host != request.end() && origin->value() == "http://" + std::string(host->value());
    }
    if (!allowed || !origin_ok) return send(plain(http::status::forbidden, version, false), false);
    idle_ = false;
    auto socket = stream_.release_socket();
    std::make_shared<WebSocketSession>(std::move(socket), state_, server_)->start(std::move(request));
    return;
  }

  const auto settings = state_->settings();
  http::response<http::string_body> response{http::status::ok, version};
  response.set(http::field::server, "Quillbox");
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  if (allowed) {
    response.body() = build_phone_page(settings, phone_page_template(state_->page_override_dir));
    if (from_query) {
      response.set(http::field::set_cookie, std::string(kKeyCookie) + "=" + state_->access_key +
                                                "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict");
    }
  } else {
    response.result(http::status::forbidden);
    response.body() = build_access_denied_page(resolve_language(settings.language));
  }
  response.keep_alive(keep_alive);
  response.prepare_payload();
  send(std::move(response), head);
}

Error os_error(const beast::error_code& ec) {
  return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

}  // namespace

void run_web_server(std::shared_ptr<ServiceState> state, std::uint16_t port, std::promise<Result<void>> startup,
                    std::shared_ptr<ServerRunSignal> signal) {
  set_current_thread_name("quillbox-web-server");
  std::optional<asio::io_context> ioc;
  try {
    ioc.emplace(2);
  } catch (const std::exception& ex) {
    startup.set_value(Error("failed to build the asynchronous runtime", Error(ex.what())));
    return;
  }
  auto server = std::make_shared<Server>(*ioc, state);
  if (auto ec = server->bind(port)) {
    startup.set_value(Error("failed to bind web server port", os_error(ec)));
    return;
  }
  startup.set_value(success());

  auto fail = [&signal](std::string what) {
    {
      std::lock_guard lock(signal->mutex);
      if (!signal->error) signal->error = std::move(what);
    }
    signal->changed.notify_all();
  };
  {
    auto work = asio::make_work_guard(*ioc);
    server->accept();
    std::vector<std::thread> workers;
    try {
      for (int i = 0; i < 2; ++i) {
        workers.emplace_back([&ioc, &fail] {
          set_current_thread_name("quillbox-web-worker");
          try {
            ioc->run();
          } catch (const std::exception& ex) {
            // Handlers report errors as values; one that throws ends the run.
            fail(ex.what());
          }
        });
      }
    } catch (const std::system_error& ex) {
      fail(ex.what());
    }
    {
      std::unique_lock lock(signal->mutex);
      signal->changed.wait(lock, [&signal] { return signal->shutdown || signal->error.has_value(); });
    }
    state->stopping = true;
    server->begin_shutdown();
    server->wait_for_http_sessions();
    work.reset();
    ioc->stop();
    for (auto& worker : workers) worker.join();
  }
  // Open WebSocket connections are cancelled here, without events.
  server.reset();
  ioc.reset();
  std::optional<std::string> error;
  {
    std::lock_guard lock(signal->mutex);
    error = signal->error;
  }
  if (error) state->post(app_event::ErrorLine{"Web server stopped with error: " + *error});
  state->post(app_event::WebServerStopped{state->run_id});
}

}  // namespace quillbox
