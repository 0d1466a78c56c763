#include "web/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json.hpp"
#include "platform/thread_name.hpp"
#include "web/access_key.hpp"
#include "web/link_crypto.hpp"
#include "web/phone_page.hpp"
#include "web/protocol.hpp"
#include "web/request_handler.hpp"

namespace quillbox {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TypingExecutor = asio::io_context::executor_type;

// Limits that keep hostile or broken clients from growing memory or tying
// up the workers (with the request's own in request_handler.hpp); the README
// lists them.
constexpr std::size_t kReadSize = 8 * 1024;
constexpr std::size_t kMessageLimit = 256 * 1024;
// Frames a phone may send ahead of its typing; beyond that, reading waits.
constexpr std::size_t kQueuedFrameLimit = 16;
// What one typing job carries out of a phone's queue before the other
// phones get their turn: the queued frames up to about this many bytes, and
// at least one. Many small frames share one hand-over; a long one waits for
// no more than a few of the phone's other frames.
constexpr std::size_t kTypingBatchBytes = 512;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxConnections = 256;
// Connections from one client address whose link has not opened with the key.
constexpr std::size_t kUnkeyedPerAddress = 32;
constexpr auto kShutdownGrace = std::chrono::seconds(5);

class Listener;
class HttpSession;
class WebSocketSession;

// A connection's place among the listener's connections, from accepting to
// the end of its HTTP or WebSocket session (both hold it); dropping the
// last holder gives the place back. The members are the listener's, under
// its mutex.
struct ConnectionSlot {
  ConnectionSlot(std::shared_ptr<Listener> owner, asio::ip::address from, std::uint64_t number)
      : listener(std::move(owner)), address(from), order(number) {}
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  std::shared_ptr<Listener> listener;
  const asio::ip::address address;
  const std::uint64_t order;  // accepting order: lower is older
  std::weak_ptr<HttpSession> http;
  std::weak_ptr<WebSocketSession> websocket;
  bool keyed = false;
  bool taken_back = false;  // its place went to a newer connection
};

// ---- WebSocket session: one phone ----

// The listener's side of a connection's place (defined with the listener).
void attach_websocket(ConnectionSlot& slot, std::weak_ptr<WebSocketSession> session);
bool mark_slot_keyed(ConnectionSlot& slot);

// What a connection's next frame must be.
enum class LinkStage {
  Auth,        // the phone's "auth" text with its salt
  FirstFrame,  // the first sealed frame: it authenticates the connection
  Open,        // sealed frames, each with the next counter
};

// The phone's salt from its "auth" answer to the hello.
std::optional<std::string> auth_salt(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto type = parsed->find("type");
  const auto salt = parsed->find("salt");
  if (type == parsed->end() || salt == parsed->end() || !type->is_string() || !salt->is_string() ||
      type->get<std::string>() != "auth") {
    return std::nullopt;
  }
  auto bytes = decode_base64url(salt->get<std::string>());
  if (!bytes || bytes->size() != kLinkSaltBytes) return std::nullopt;
  return bytes;
}

// The page's first sealed frame only proves it holds the key.
bool is_ready_message(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto type = parsed->find("type");
  return type != parsed->end() && type->is_string() && type->get<std::string>() == "ready";
}

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(tcp::socket&& socket, std::shared_ptr<ServiceState> state, std::shared_ptr<ConnectionSlot> slot,
                   TypingExecutor typing)
      : ws_(std::move(socket)), state_(std::move(state)), slot_(std::move(slot)), typing_executor_(std::move(typing)) {}

  void start(HttpRequest request) {
    // Until the link is authenticated, a connection that stays silent is
    // closed like one that never completes its handshake.
    ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout, kHandshakeTimeout, false});
    ws_.read_message_max(kMessageLimit);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "Quillbox"); }));
    ws_.async_accept(request, beast::bind_front_handler(&WebSocketSession::on_accept, shared_from_this()));
  }

  // Its place went to a newer connection (only ever before it is
  // authenticated): it ends now.
  void evict() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->finish(); });
  }

 private:
  struct Outgoing {
    std::string data;
    bool text = false;
  };

  void on_accept(beast::error_code ec) {
    if (ec) return;  // never became a connection: nothing to report
    opened_ = true;
    beast::error_code peer_error;
    const auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(peer_error);
    if (!peer_error) peer_ = peer.address().to_string();
    attach_websocket(*slot_, weak_from_this());
    server_salt_ = random_bytes(kLinkSaltBytes);
    Json hello = Json::object();
    hello["type"] = "hello";
    hello["v"] = 1;
    hello["salt"] = encode_base64url(server_salt_);
    outbox_.push_back({to_compact_json(hello), true});
    write_next();
    read();
  }

  // The connection holds the key: it becomes a phone, counts only against
  // the total, and gets the settings and the broadcasts.
  bool authenticate() {
    if (!mark_slot_keyed(*slot_)) {
      finish();
      return false;
    }
    stage_ = LinkStage::Open;
    ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    id_ = state_->next_connection_id.fetch_add(1);
    counted_ = true;
    const auto count = state_->connection_count.fetch_add(1) + 1;
    state_->post(app_event::ConnectionCountChanged{count});
    std::weak_ptr<WebSocketSession> weak = shared_from_this();
    subscription_ = state_->broadcast.subscribe([weak] {
      if (auto self = weak.lock()) {
        asio::post(self->ws_.get_executor(), [self] { self->flush_broadcasts(); });
      }
    });
    const auto settings = state_->settings();
    queue_sealed(rules_update_message(build_web_rules(settings)));
    queue_sealed(config_update_message(build_runtime_config(settings)));
    write_next();
    return true;
  }

  // Closes a connection that broke the link's rules, with one log line;
  // nothing it sent from then on is typed.
  void refuse(const std::string& reason) {
    if (finished_ || closing_) return;
    closing_ = true;
    cancelled_ = true;
    drop_queued_frames();
    outbox_.clear();
    state_->post(app_event::LogLine{"Phone connection" + (peer_.empty() ? std::string() : " from " + peer_) +
                                    " closed: " + reason});
    ws_.async_close(websocket::close_code::policy_error,
                    [self = shared_from_this()](beast::error_code) { self->finish(); });
  }

  void read() { ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::on_read, shared_from_this())); }

  // One received frame by the link's stage; false when the connection ends.
  bool take_frame(std::string data) {
    if (stage_ == LinkStage::Auth) {
      auto salt = ws_.got_text() ? auth_salt(data) : std::nullopt;
      if (!salt) {
        refuse("its first message is not a valid \"auth\"");
        return false;
      }
      const auto key = access_key_bytes(state_->access_key).value_or(std::string());
      cipher_.emplace(derive_link_key(key, LinkDirection::PhoneToPc, server_salt_, *salt),
                      derive_link_key(key, LinkDirection::PcToPhone, server_salt_, *salt));
      stage_ = LinkStage::FirstFrame;
      return true;
    }
    if (ws_.got_text()) {
      refuse("a text frame after \"auth\"");
      return false;
    }
    auto message = cipher_->open(data);
    if (!message) {
      refuse(stage_ == LinkStage::FirstFrame ? "wrong access key (" + message.error().message() + ")"
                                             : message.error().message());
      return false;
    }
    if (stage_ == LinkStage::FirstFrame) {
      if (!authenticate()) return false;
      if (is_ready_message(*message)) return true;
    }
    queue_for_typing(std::move(message).value());
    return true;
  }

  // Reading goes on while earlier frames are typed, so a hang-up is seen at
  // once; a full queue pauses it until the typing catches up.
  void on_read(beast::error_code ec, std::size_t) {
    if (ec == websocket::error::message_too_big && !finished_ && !closing_) {
      // Beast has already sent the close (1009, too big).
      state_->post(app_event::LogLine{"Phone connection" + (peer_.empty() ? std::string() : " from " + peer_) +
                                      " closed: a message over the size limit"});
    }
    if (ec) return finish();
    auto data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (finished_ || closing_ || !take_frame(std::move(data))) return;
    {
      std::lock_guard lock(typing_queue_.mutex);
      if (typing_queue_.frames.size() >= kQueuedFrameLimit) {
        typing_queue_.reading_paused = true;
        return;
      }
    }
    read();
  }

  bool cancelled() const {
    return cancelled_.load(std::memory_order_relaxed) || state_->stopping.load(std::memory_order_relaxed);
  }

  // Queues a frame for the typing thread and makes sure a typing job will
  // take it. A phone's frames are typed in their order, one job at a time.
  void queue_for_typing(std::string frame) {
    bool post_job = false;
    {
      std::lock_guard lock(typing_queue_.mutex);
      typing_queue_.frames.push_back(std::move(frame));
      post_job = !std::exchange(typing_queue_.job_posted, true);
    }
    if (post_job) post_typing_job();
  }

  void post_typing_job() {
    asio::post(typing_executor_, [self = shared_from_this()] { self->type_queued(); });
  }

  // On the typing thread: carries out the frames queued now, each whole, so
  // another phone's keystrokes never come between a frame's. A phone sending
  // faster than it is typed costs one hand-over per batch, not per frame;
  // what is left goes behind the other phones' jobs.
  void type_queued() {
    std::deque<std::string> batch;
    bool resume_reading = false;
    {
      std::lock_guard lock(typing_queue_.mutex);
      std::size_t bytes = 0;
      while (!typing_queue_.frames.empty() && (batch.empty() || bytes < kTypingBatchBytes)) {
        bytes += typing_queue_.frames.front().size();
        batch.push_back(std::move(typing_queue_.frames.front()));
        typing_queue_.frames.pop_front();
      }
      if (typing_queue_.reading_paused && typing_queue_.frames.size() < kQueuedFrameLimit) {
        typing_queue_.reading_paused = false;
        resume_reading = true;
      }
    }
    if (resume_reading) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->resume_reading(); });
    for (const auto& frame : batch) {
      if (cancelled()) break;
      if (state_->on_client_text) state_->on_client_text(id_, frame);
      state_->input.handle_client_text(phone_, frame, [this] { return cancelled(); });
    }
    bool more = false;
    {
      std::lock_guard lock(typing_queue_.mutex);
      if (cancelled()) typing_queue_.frames.clear();
      more = !typing_queue_.frames.empty();
      typing_queue_.job_posted = more;
    }
    if (more) post_typing_job();
  }

  void resume_reading() {
    if (finished_ || closing_) return;
    read();
  }

  void drop_queued_frames() {
    std::lock_guard lock(typing_queue_.mutex);
    typing_queue_.frames.clear();
  }

  void flush_broadcasts() {
    if (finished_ || !subscription_) return;
    while (auto message = subscription_->try_receive()) queue_sealed(*message);
    if (subscription_->closed()) finished_by_close_ = true;
    write_next();
  }

  void queue_sealed(std::string_view message) { outbox_.push_back({cipher_->seal(message), false}); }

  void write_next() {
    if (writing_ || finished_ || closing_) return;
    if (outbox_.empty()) {
      if (finished_by_close_) {
        ws_.async_close(websocket::close_code::going_away,
                        [self = shared_from_this()](beast::error_code) { self->finish(); });
      }
      return;
    }
    writing_ = true;
    ws_.text(outbox_.front().text);
    ws_.async_write(asio::buffer(outbox_.front().data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (!self->outbox_.empty()) self->outbox_.pop_front();
      if (ec) return self->finish();
      self->write_next();
    });
  }

  // The end of a connection that was not cancelled by a stop. The phone's
  // typing state goes with the session, once the typing thread lets go.
  void finish() {
    if (finished_ || !opened_) return;
    finished_ = true;
    cancelled_ = true;
    drop_queued_frames();
    subscription_.reset();
    outbox_.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (!counted_) return;
    auto current = state_->connection_count.load();
    std::uint64_t next;
    do {
      next = current > 0 ? current - 1 : 0;
    } while (!state_->connection_count.compare_exchange_weak(current, next));
    state_->post(app_event::ConnectionCountChanged{next});
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<ServiceState> state_;
  std::shared_ptr<ConnectionSlot> slot_;
  TypingExecutor typing_executor_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Broadcast<std::string>::Subscription> subscription_;
  std::deque<Outgoing> outbox_;
  // Opened frames not yet typed, shared by the session and the typing
  // thread.
  struct TypingQueue {
    std::mutex mutex;
    std::deque<std::string> frames;
    bool job_posted = false;      // a typing job will still look at `frames`
    bool reading_paused = false;  // full: reading waits until a job makes room
  };
  TypingQueue typing_queue_;
  LinkStage stage_ = LinkStage::Auth;
  std::string server_salt_;
  std::optional<LinkCipher> cipher_;
  std::string peer_;
  // Touched only by the typing thread, one frame at a time.
  PhoneInput phone_;
  std::atomic<bool> cancelled_{false};
  std::uint64_t id_ = 0;
  bool opened_ = false;
  bool writing_ = false;
  bool finished_ = false;
  bool finished_by_close_ = false;
  bool closing_ = false;  // refused: the close handshake is under way
  bool counted_ = false;  // authenticated and counted as a phone
};

// ---- HTTP session ----

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<ServiceState> state, std::shared_ptr<Listener> listener,
              std::shared_ptr<ConnectionSlot> slot, TypingExecutor typing);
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

  // Its place went to a newer connection: it ends now, also halfway
  // through a request or an answer.
  void evict() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void read() {
    if (stopping_) return close();
    parser_.emplace();
    parser_->body_limit(kRequestBodyLimit);
    header_bytes_ = 0;
    stream_.expires_after(kRequestTimeout);
    idle_ = true;
    parse_header();
  }

  // The header is fed to the parser here as it arrives; the body is read
  // by Beast.
  void parse_header() {
    if (const auto ec = feed_request_header(*parser_, buffer_, header_bytes_); ec != http::error::need_more) {
      if (ec) return on_read(ec, 0);
      return http::async_read(stream_, buffer_, *parser_,
                              beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
    }
    stream_.async_read_some(
        buffer_.prepare(kReadSize), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->buffer_.commit(n);
          if (ec == asio::error::eof) {
            ec = self->parser_->got_some() ? http::error::partial_message : http::error::end_of_stream;
          }
          if (ec) return self->on_read(ec, 0);
          self->parse_header();
        });
  }

  void on_read(beast::error_code ec, std::size_t) {
    idle_ = false;
    if (ec == http::error::end_of_stream) return close();
    if (ec) {
      // Oversized or malformed requests get a plain answer when possible.
      if (auto answer = unreadable_request_answer(ec)) return send(std::move(*answer), false);
      return close();
    }
    handle(parser_->release());
  }

  void handle(HttpRequest request) {
    const auto settings = state_->input.snapshot();
    auto outcome = handle_request(request, {settings->config, [this, &settings] {
                                              return state_->phone_page.page({settings, &settings->config});
                                            }});
    if (auto* response = std::get_if<HttpResponse>(&outcome)) {
      return send(std::move(*response), request.method() == http::verb::head);
    }
    auto socket = stream_.release_socket();
    std::make_shared<WebSocketSession>(std::move(socket), state_, slot_, typing_)->start(std::move(request));
  }

  void send(HttpResponse response, bool head_only) {
    auto shared = std::make_shared<HttpResponse>(std::move(response));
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

  beast::tcp_stream stream_;
  std::shared_ptr<ServiceState> state_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<ConnectionSlot> slot_;
  TypingExecutor typing_;
  beast::flat_buffer buffer_;
  std::optional<HttpRequestParser> parser_;
  std::size_t header_bytes_ = 0;
  bool idle_ = false;
  bool stopping_ = false;
};

// ---- listener ----

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, std::shared_ptr<ServiceState> state, TypingExecutor typing)
      : ioc_(ioc), acceptor_(asio::make_strand(ioc)), state_(std::move(state)), typing_(std::move(typing)) {}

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
    acceptor_.async_accept(asio::make_strand(ioc_),
                           beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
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

  void http_session_ended() {
    std::lock_guard lock(mutex_);
    --http_count_;
    std::erase_if(http_sessions_, [](const auto& weak) { return weak.expired(); });
    if (http_count_ == 0) idle_.notify_all();
  }

  // The connection became a WebSocket: an eviction now ends that.
  void attach(ConnectionSlot& slot, std::weak_ptr<WebSocketSession> session) {
    std::lock_guard lock(mutex_);
    slot.websocket = std::move(session);
  }

  // The connection's link opened with the access key: from now on the
  // connection counts only against the total. False when its place has
  // already gone to a newer connection.
  bool mark_keyed(ConnectionSlot& slot) {
    std::lock_guard lock(mutex_);
    if (slot.taken_back) return false;
    if (!slot.keyed) {
      forget_unkeyed(slot);
      slot.keyed = true;
    }
    return true;
  }

  void release(ConnectionSlot& slot) {
    std::lock_guard lock(mutex_);
    if (slot.taken_back) return;
    if (!slot.keyed) forget_unkeyed(slot);
    --open_;
  }

 private:
  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      beast::error_code peer_error;
      const auto peer = socket.remote_endpoint(peer_error);
      auto slot = peer_error ? nullptr : admit(peer.address());
      if (!slot) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        auto session = std::make_shared<HttpSession>(std::move(socket), state_, shared_from_this(), slot, typing_);
        http_session_started(session);
        {
          std::lock_guard lock(mutex_);
          slot->http = session;
        }
        session->start();
      }
    }
    accept();
  }

  // A place for a new connection, or none when every place is held by a
  // connection with the key. Places are kept for phones this way: at most
  // kUnkeyedPerAddress connections of one address are without the key, and
  // its newest such connection takes the place of its oldest; when all
  // kMaxConnections places are taken, the newcomer takes the place of the
  // oldest connection without the key of the address holding the most of
  // them. A connection whose encrypted link opens with the key no
  // longer counts against its address and is never displaced, so idle or
  // slow clients without the key can neither fill the server nor stop a
  // phone from getting in: the phone's connection is the newest, and it
  // shows it holds the key with its first sealed frame.
  std::shared_ptr<ConnectionSlot> admit(const asio::ip::address& address) {
    std::function<void()> displaced;
    std::shared_ptr<ConnectionSlot> slot;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return nullptr;
      ConnectionSlot* victim = nullptr;
      if (const auto own = unkeyed_.find(address); own != unkeyed_.end() && own->second.size() >= kUnkeyedPerAddress) {
        victim = own->second.front();
      } else if (open_ >= kMaxConnections) {
        victim = oldest_of_largest_holder();
        if (!victim) return nullptr;
      }
      if (victim) displaced = take_back(*victim);
      slot = std::make_shared<ConnectionSlot>(shared_from_this(), address, next_order_++);
      unkeyed_[address].push_back(slot.get());
      ++open_;
    }
    if (displaced) displaced();
    return slot;
  }

  ConnectionSlot* oldest_of_largest_holder() const {
    const std::deque<ConnectionSlot*>* largest = nullptr;
    for (const auto& [address, slots] : unkeyed_) {
      if (!largest || slots.size() > largest->size() ||
          (slots.size() == largest->size() && slots.front()->order < largest->front()->order)) {
        largest = &slots;
      }
    }
    return largest ? largest->front() : nullptr;
  }

  // Ends the connection of the slot, whichever session holds it now.
  std::function<void()> take_back(ConnectionSlot& slot) {
    forget_unkeyed(slot);
    slot.taken_back = true;
    --open_;
    return [http = slot.http.lock(), websocket = slot.websocket.lock()] {
      if (http) http->evict();
      if (websocket) websocket->evict();
    };
  }

  void forget_unkeyed(ConnectionSlot& slot) {
    const auto entry = unkeyed_.find(slot.address);
    if (entry == unkeyed_.end()) return;
    std::erase(entry->second, &slot);
    if (entry->second.empty()) unkeyed_.erase(entry);
  }

  void http_session_started(const std::weak_ptr<HttpSession>& session) {
    std::lock_guard lock(mutex_);
    ++http_count_;
    http_sessions_.push_back(session);
  }

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  std::shared_ptr<ServiceState> state_;
  TypingExecutor typing_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::weak_ptr<HttpSession>> http_sessions_;
  std::size_t http_count_ = 0;
  bool stopping_ = false;
  // Connections holding a place, and those without the key by address,
  // oldest first.
  std::size_t open_ = 0;
  std::map<asio::ip::address, std::deque<ConnectionSlot*>> unkeyed_;
  std::uint64_t next_order_ = 0;
};

ConnectionSlot::~ConnectionSlot() { listener->release(*this); }

void attach_websocket(ConnectionSlot& slot, std::weak_ptr<WebSocketSession> session) {
  slot.listener->attach(slot, std::move(session));
}

bool mark_slot_keyed(ConnectionSlot& slot) { return slot.listener->mark_keyed(slot); }

HttpSession::HttpSession(tcp::socket&& socket, std::shared_ptr<ServiceState> state, std::shared_ptr<Listener> listener,
                         std::shared_ptr<ConnectionSlot> slot, TypingExecutor typing)
    : stream_(std::move(socket)),
      state_(std::move(state)),
      listener_(std::move(listener)),
      slot_(std::move(slot)),
      typing_(std::move(typing)) {}

HttpSession::~HttpSession() { listener_->http_session_ended(); }

std::string os_error_text(const beast::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(std::shared_ptr<ServiceState> run_state)
      : state(std::move(run_state)), listener(std::make_shared<Listener>(network, state, typing.get_executor())) {}

  // Records the first reason to stop.
  void end(std::optional<std::string> error) {
    {
      std::lock_guard lock(mutex);
      stop_requested = true;
      if (error && !failure) failure = std::move(error);
    }
    changed.notify_all();
  }

  // Runs `context` on a named thread; a handler that throws ends the run.
  std::thread run_thread(asio::io_context& context, const char* name) {
    return std::thread([this, &context, name] {
      set_current_thread_name(name);
      try {
        context.run();
      } catch (const std::exception& ex) {
        end(ex.what());
      }
    });
  }

  // Declared before the listener and the sessions it owns, so that they go
  // first: pending typing work holds sessions whose sockets need `network`.
  asio::io_context network{2};
  asio::io_context typing{1};
  std::shared_ptr<ServiceState> state;
  std::shared_ptr<Listener> listener;
  std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false;
  std::optional<std::string> failure;
};

HttpServer::HttpServer(std::shared_ptr<ServiceState> state) : impl_(std::make_unique<Impl>(std::move(state))) {}

HttpServer::~HttpServer() = default;

Result<void> HttpServer::bind(std::uint16_t port) {
  // Log lines show the message alone: it names the port and the reason.
  if (auto ec = impl_->listener->bind(port)) {
    return Error("failed to bind web server port " + std::to_string(port) + ": " + os_error_text(ec));
  }
  return success();
}

void HttpServer::stop() { impl_->end(std::nullopt); }

std::optional<std::string> HttpServer::serve() {
  auto& impl = *impl_;
  auto network_work = asio::make_work_guard(impl.network);
  auto typing_work = asio::make_work_guard(impl.typing);
  impl.listener->accept();
  std::vector<std::thread> threads;
  try {
    threads.push_back(impl.run_thread(impl.typing, "quillbox-typing"));
    for (int i = 0; i < 2; ++i) threads.push_back(impl.run_thread(impl.network, "quillbox-web-worker"));
  } catch (const std::system_error& ex) {
    impl.end(std::string("failed to spawn a server thread: ") + ex.what());
  }
  {
    std::unique_lock lock(impl.mutex);
    impl.changed.wait(lock, [&impl] { return impl.stop_requested; });
  }
  impl.state->stopping = true;
  impl.listener->begin_shutdown();
  impl.listener->wait_for_http_sessions();
  network_work.reset();
  typing_work.reset();
  impl.network.stop();
  impl.typing.stop();
  for (auto& thread : threads) thread.join();
  // Open WebSocket connections and their queued frames are dropped with the
  // contexts, without events.
  impl.listener.reset();
  std::lock_guard lock(impl.mutex);
  return impl.failure;
}

}  // namespace quillbox
