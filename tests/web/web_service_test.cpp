/*
 * Drives a WebService over loopback sockets and checks three sides of it: the HTTP or WebSocket
 * answer, the events drained from its channel, and the frames or keystrokes it hands on. The
 * fixture prepares settings, options and a port, but a test starts the service itself, so it can
 * change the settings or plug in a recording keyboard first. Raw-socket helpers send what a proper
 * client would not, while Phone speaks the link protocol. The service works beside the test
 * thread, so results are awaited in loops with a deadline. Two tests, for the server's URL and the
 * broadcast queue, start no service.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "support/link_phone.hpp"
#include "support/recording_keyboard.hpp"
#include "support/temp_dir.hpp"
#include "web/phone_page.hpp"
#include "web/protocol.hpp"
#include "web/web_service.hpp"

namespace quillbox {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// SetUp gives this key to the service, so a phone that links with it is let in.
constexpr const char* kKey = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";
// Same length and alphabet as kKey, so a refusal comes from the value and not from the form.
constexpr const char* kOtherKey = "ZyXwVuTsRqPoNmLkJiHgFeDcBa9876543210_-ZyXwU";

// Binding to port 0 makes the system choose a port. The acceptor closes on return, which leaves
// that port for the caller to bind.
std::uint16_t free_port() {
  asio::io_context ioc;
  // Picked as the server binds it, on every address; without reuse_address
  // the system also skips ports that a closed connection still holds
  // (TIME_WAIT), which the server could not bind.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::any(), 0), false);
  return acceptor.local_endpoint().port();
}

// Tries to bind the port as a server would and reports whether that worked. The trial socket
// closes on return, so asking does not occupy the port.
bool port_is_free(std::uint16_t port) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // With reuse_address, connections lingering in TIME_WAIT do not make the port look taken, while
  // a socket still listening on it does.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  // Each call above overwrites `ec`, so this is the outcome of bind. A failed open still shows,
  // because bind then fails too.
  return !ec;
}

// Every socket a test opens gives up after a few seconds, so a fault shows
// as a failure instead of a hang.
void limit_waits(tcp::socket& socket) {
  timeval timeout{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// What http_request hands back. Header names are looked up exactly as the server spelled them, and
// a header sent twice keeps its last value.
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Sends `writes` one after another on one connection and returns the
// answer's status code, 0 when the server closed the connection without
// one, or nothing when it stayed silent for the socket's time limit.
std::optional<unsigned> raw_status(std::uint16_t port, const std::vector<std::string>& writes) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  limit_waits(socket);
  beast::error_code ec;
  for (const auto& bytes : writes) {
    // The server may answer and close before all of it is sent.
    asio::write(socket, asio::buffer(bytes), ec);
    // A failed write ends the sending but not the function: an answer sent before the close may
    // still be waiting to be read.
    if (ec) break;
    std::this_thread::sleep_for(5ms);  // so that each write arrives as a read of its own
  }
  std::string answer;
  // The first line holds the status code, so reading stops at its end and the rest of the answer
  // is left alone.
  while (answer.find("\r\n") == std::string::npos) {
    char chunk[512];
    // Plain recv keeps the socket's time limit, which Asio's reads wait out.
    const auto n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    // Silence has to be told apart before the next check, which also takes negative results and
    // would report a timeout as a closed connection.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    // Zero is an orderly close and a negative value a reset or other error. What arrived before it
    // is still judged below.
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  // "HTTP/1.1 " takes 9 characters and the code 3, so 12 is the shortest text with a whole code.
  // In "HTTP/1.1 431 ..." the three characters from position 9 are "431".
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0u;
  return static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
}

// A connection from `source`, one of the loopback addresses.
tcp::socket connect_from(asio::io_context& ioc, const char* source, std::uint16_t port) {
  tcp::socket socket(ioc);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address_v4(source), 0));
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  limit_waits(socket);
  // Closing resets the connection: hundreds of them must not hold their
  // ports in TIME_WAIT afterwards. (Set past Asio, which would undo it when
  // the socket is destroyed.)
  const linger reset{1, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  // The socket goes on using `ioc`, so the caller's io_context must outlive it.
  return socket;
}

// Whether the server has closed a connection that never got an answer.
bool closed_by_server(tcp::socket& socket) {
  // Data waiting to be read would set POLLIN as well, so the answer is right only for a connection
  // the server has sent nothing on. Resets show up as POLLERR or POLLHUP, which poll reports
  // unasked. The zero timeout below makes this a look, not a wait.
  pollfd entry{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&entry, 1, 0) == 1 && entry.revents != 0;
}

// Sends one request on a connection of its own and reads the whole answer. A failed connect, write
// or read throws, which fails the calling test unless it catches the exception.
HttpAnswer http_request(std::uint16_t port, http::verb method, const std::string& target,
                        std::map<std::string, std::string> headers = {}) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  limit_waits(socket);
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // `set` replaces a field of the same name, so a caller can override even the Host header set
  // above.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.keep_alive(false);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises Beast's default limit for response bodies, so that a large page does not end in a read
  // error.
  parser.body_limit(16 * 1024 * 1024);
  // A HEAD answer names a Content-Length but carries no body. Without the skip the parser would
  // wait for bytes that never come.
  parser.skip(method == http::verb::head);
  http::read(socket, buffer, parser);
  HttpAnswer answer;
  answer.status = parser.get().result_int();
  answer.body = parser.get().body();
  for (const auto& field : parser.get()) answer.headers[std::string(field.name_string())] = std::string(field.value());
  return answer;
}

// A phone that has opened its link with the key, unless told not to.
class Phone : public testing::LinkPhone {
 public:
  // With `linked` false the connection stops after the upgrade, and the test plays the handshake
  // itself, rightly or wrongly.
  explicit Phone(std::uint16_t port, const std::string& target = "/", std::optional<std::string> origin = std::nullopt,
                 bool linked = true)
      : LinkPhone(port, target, std::move(origin)) {
    if (linked) {
      // ASSERT_TRUE returns from the function it stands in, which a constructor does not allow. A
      // failed link is recorded here and the test goes on.
      EXPECT_TRUE(link(kKey));
    }
  }
};

// Holds one service that is not running until a test starts it. mutex_ guards frames_ alone, which
// the service's callback fills; seen_ belongs to the test's own thread and needs no lock.
class WebServiceTest : public ::testing::Test {
 protected:
  // LC_ALL and LC_MESSAGES take precedence over LANG, so both are removed before LANG is set;
  // otherwise the machine's own locale could win.
  void SetUp() override {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "en_US.UTF-8", 1);
    auto [sender, receiver] = AppEventChannel::create();
    events_ = std::move(receiver);
    options_.events = sender;
    settings_ = AppConfig::defaults();
    settings_.language = "en-US";
    // A new port for each test keeps one test's connections from getting in the way of the next.
    settings_.port = free_port();
    options_.access_key = kKey;
    options_.page_override_dir = dir_.path();
    // The callback runs while the test thread reads the same list, hence the lock. It keeps a
    // pointer to the fixture, so the service must stop before the fixture goes.
    options_.on_client_text = [this](std::uint64_t id, std::string_view text) {
      std::lock_guard lock(mutex_);
      frames_.emplace_back(id, std::string(text));
    };
  }
  // Runs even after a failed ASSERT. Members are destroyed from the last to the first, so mutex_
  // and frames_ go before service_; a service still running then would call back into destroyed
  // members.
  void TearDown() override { service_.stop(); }

  // Follows settings_, so a test that changes the port must save the old number first.
  std::uint16_t port() const { return settings_.port; }

  // Passes on settings_ and options_ as they are now; later changes to the settings need
  // update_config. The ASSERT leaves only this function, not the test that called it.
  void start() {
    auto started = service_.start(settings_, options_);
    ASSERT_TRUE(started.ok()) << started.error().full_text();
  }

  // Collects events until `done` holds for what has arrived, for a while.
  bool wait_for_events(const std::function<bool(const std::vector<AppEvent>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Draining takes events out of the channel, so they are kept in seen_. `done` therefore
      // judges the whole history, and something that arrived during an earlier wait still counts.
      for (auto& event : events_.drain()) seen_.push_back(std::move(event));
      if (done(seen_)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The history of connection counts in the order they arrived: two phones linking and one leaving
  // gives 1, 2, 1.
  std::vector<std::uint64_t> counts() const {
    std::vector<std::uint64_t> out;
    for (const auto& event : seen_) {
      if (auto* c = std::get_if<app_event::ConnectionCountChanged>(&event)) out.push_back(c->count);
    }
    return out;
  }

  // Compares the whole history and not just the latest count, so expected lists grow through a
  // test: first {1}, then {1, 2}. A surplus count makes the wait fail.
  bool wait_for_counts(std::vector<std::uint64_t> expected) {
    return wait_for_events([&](const auto&) { return counts() == expected; });
  }

  // Returns a copy, so the caller can walk through it without the lock while more frames arrive.
  std::vector<std::pair<std::uint64_t, std::string>> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

  // Waits for at least `n` frames since the list was last cleared; more than `n` also passes.
  bool wait_for_frames(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (frames().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  testing::TempDir dir_;
  AppConfig settings_;
  WebServiceOptions options_;
  WebService service_;
  EventReceiver events_;
  std::vector<AppEvent> seen_;
  std::mutex mutex_;
  // Pairs of connection id and frame text, in the order the service reported them.
  std::vector<std::pair<std::uint64_t, std::string>> frames_;
};

TEST_F(WebServiceTest, StartsOnceAndStopsWithANotice) {
  start();
  ASSERT_TRUE(service_.has_run());
  // Kept because run_id() is 0 after the stop, and the notice has to be matched with the run that
  // ended.
  const auto first_state = service_.run_state();
  start();  // a second start changes nothing
  EXPECT_EQ(service_.run_state(), first_state);
  EXPECT_FALSE(port_is_free(port()));

  service_.stop();
  EXPECT_FALSE(service_.has_run());
  EXPECT_EQ(service_.run_id(), 0u);
  EXPECT_TRUE(port_is_free(port()));
  // Looks at the last event alone, so the stop notice must come after whatever else the run
  // reported.
  EXPECT_TRUE(wait_for_events([&first_state](const auto& events) {
    if (events.empty()) return false;
    auto* stopped = std::get_if<app_event::WebServerStopped>(&events.back());
    return stopped && stopped->run_id == first_state->run_id;
  }));
  service_.stop();  // stopping again does nothing
}

TEST(ServerUrlTest, NamesAddressPortAndKey) {
  // The address is read from its highest byte down: C0 is 192, A8 is 168, then 1 and 5. The key
  // stands after "#", a part of the URL that browsers do not send with a request.
  EXPECT_EQ(server_url(0xC0A80105u, 9999, kKey), std::string("http://192.168.1.5:9999/#k=") + kKey);
}

TEST_F(WebServiceTest, PortInUseLeavesNothingRunning) {
  asio::io_context ioc;
  // Listens for the whole test on the address and port the service wants, so its bind has to fail.
  tcp::acceptor blocker(ioc, tcp::endpoint(asio::ip::address_v4::any(), port()));
  auto started = service_.start(settings_, options_);
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().full_text().find("failed to bind web server port"), std::string::npos)
      << started.error().full_text();
  // The log line shows this message alone: it names the port and the reason.
  const auto& shown = started.error().message();
  EXPECT_TRUE(shown.starts_with("failed to bind web server port " + std::to_string(port()) + ": ")) << shown;
  EXPECT_NE(shown.find("Address already in use"), std::string::npos) << shown;
  EXPECT_FALSE(service_.has_run());
  // Gives a stray event time to arrive before the channel is declared empty.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(events_.drain().empty());  // no event for a run that never started
}

TEST_F(WebServiceTest, RestartOnANewPortFreesTheOldOne) {
  start();
  // Saved now, because port() will name the new port once settings_ changes.
  const auto old_port = port();
  service_.stop();
  settings_.port = free_port();
  start();
  EXPECT_TRUE(port_is_free(old_port));
  EXPECT_EQ(http_request(port(), http::verb::get, "/favicon.ico").status, 200u);
}

// Port and settings stay the same here, so the ids can differ only because the runs do. Zero is
// what run_id() gives when nothing runs, so no run may have it.
TEST_F(WebServiceTest, EveryRunHasItsOwnId) {
  start();
  const auto first_run = service_.run_id();
  service_.stop();
  start();
  EXPECT_NE(service_.run_id(), first_run);
  EXPECT_NE(service_.run_id(), 0u);
}

TEST_F(WebServiceTest, RoutesAndAccess) {
  ReplacementRule rule;
  // The rule and the pad name carry texts that would stand out in the page, so a leak of either is
  // found by a plain search.
  rule.trigger = "RuleTrigger";
  rule.replacement = "SecretReplacementText";
  settings_.rules = {rule};
  settings_.use_client_side_rules = true;
  settings_.shortcut_pad_slots[0].name = "SecretPadName";
  start();
  // The page is the same for everyone, with neither key nor cookie, and
  // holds nothing private.
  auto page = http_request(port(), http::verb::get, "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Quillbox</title>"), std::string::npos);
  EXPECT_EQ(page.headers.count("Set-Cookie"), 0u);
  for (const std::string& secret :
       {std::string(kKey), std::string("SecretReplacementText"), std::string("SecretPadName")}) {
    EXPECT_EQ(page.body.find(secret), std::string::npos) << secret;
  }
  // A wrong key, the right key and no key must all give the same bytes, so the page does not
  // reveal whether a key is correct.
  for (const std::string& target : {std::string("/index.html"), std::string("/?k=wrong"), std::string("/?k=") + kKey}) {
    EXPECT_EQ(http_request(port(), http::verb::get, target).body, page.body) << target;
  }

  auto icon = http_request(port(), http::verb::get, "/favicon.ico");
  EXPECT_EQ(icon.status, 200u);
  EXPECT_EQ(icon.headers["Content-Type"], "image/x-icon");
  EXPECT_EQ(icon.body, program_icon());

  auto head = http_request(port(), http::verb::head, "/");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  // HEAD announces the length that GET would send, without the body itself.
  EXPECT_EQ(head.headers["Content-Length"], std::to_string(page.body.size()));

  auto missing = http_request(port(), http::verb::get, "/app.js");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_TRUE(missing.body.empty());
  // A known path with a wrong method is 405, but an unknown path is 404 even with a wrong method:
  // the path is judged first.
  EXPECT_EQ(http_request(port(), http::verb::post, "/").status, 405u);
  EXPECT_EQ(http_request(port(), http::verb::put, "/favicon.ico").status, 405u);
  EXPECT_EQ(http_request(port(), http::verb::post, "/other").status, 404u);
}

TEST_F(WebServiceTest, PagesReflectSettingsAndOverrideFile) {
  start();
  settings_.web_title = "R&D <Team>";
  // Reaches the running service, so the next request shows the new title without a restart.
  service_.update_config(settings_);
  auto page = http_request(port(), http::verb::get, "/");
  EXPECT_NE(page.body.find("<title>R&amp;D &lt;Team&gt;</title>"), std::string::npos);

  std::filesystem::create_directory(dir_ / "wwwroot");
  // The file has a title of its own. The page must show the escaped web title in its place, with a
  // style element right behind it.
  testing::write_text(dir_ / "wwwroot" / "index.html", "<title>Rado vo DA</title></head>");
  page = http_request(port(), http::verb::get, "/");
  EXPECT_TRUE(page.body.starts_with("<title>R&amp;D &lt;Team&gt;</title><style>")) << page.body.substr(0, 80);
  // Adding and removing the file both take effect on the next request, with no restart and no
  // update_config.
  std::filesystem::remove(dir_ / "wwwroot" / "index.html");
  page = http_request(port(), http::verb::get, "/");
  EXPECT_NE(page.body.find("<h1>R&amp;D &lt;Team&gt;</h1>"), std::string::npos);
}

TEST_F(WebServiceTest, UpgradeNeedsSameOriginAndTheLinkNeedsTheKey) {
  start();
  const auto host_origin = "http://127.0.0.1:" + std::to_string(port());
  // Without an Origin header the upgrade is accepted; with one, it must match the host asked for.
  // "null" is the text browsers send for an origin they will not name, and it matches no host.
  const struct {
    std::string target;
    std::optional<std::string> origin;
    bool accepted;
  } cases[] = {
      {"/", std::nullopt, true},
      {"/", host_origin, true},
      {"/", "http://evil.example", false},
      {"/", "null", false},
      {"/index.html", std::nullopt, false},                                     // not an upgrade path
      {"http://127.0.0.1:" + std::to_string(port()) + "/", host_origin, true},  // absolute form
  };
  for (const auto& c : cases) {
    bool accepted = true;
    try {
      // Left unlinked, so the upgrade is judged apart from the key.
      Phone phone(port(), c.target, c.origin, false);
      // An accepted upgrade is only a start: the hello comes in clear.
      EXPECT_TRUE(phone.answer_hello(kKey)) << c.target;
      phone.close();
    } catch (const beast::system_error&) {
      // A refused upgrade surfaces as this exception. Other exception types are not caught and
      // fail the test.
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.target << " " << c.origin.value_or("(no origin)");
  }
}

TEST_F(WebServiceTest, PhonesSendFramesAndReceiveSettingsInOrder) {
  start();
  Phone first(port());
  // Waiting before the second phone connects settles who is first, and the check below relies on
  // the first phone having id 1.
  ASSERT_TRUE(wait_for_counts({1}));
  Phone second(port());
  ASSERT_TRUE(wait_for_counts({1, 2}));

  first.send(R"({"type":"input","text":"a","backspace":0})");
  first.send(R"({"type":"input","backspace":2})");
  first.send("not json");
  second.send(R"({"type":"ping"})");
  // Three frames from the first phone and one from the second. The ping and the broken JSON count
  // too, since the callback reports frames whether or not they can be carried out.
  ASSERT_TRUE(wait_for_frames(4));
  auto got = frames();
  std::vector<std::string> from_first;
  for (const auto& [id, text] : got) {
    // Order is promised within one phone only. The second phone's ping may fall anywhere between
    // these, so it is filtered out.
    if (id == 1) from_first.push_back(text);
  }
  EXPECT_EQ(from_first, (std::vector<std::string>{R"({"type":"input","text":"a","backspace":0})",
                                                  R"({"type":"input","backspace":2})", "not json"}));
  ASSERT_TRUE(wait_for_events([](const auto& events) {
    for (const auto& e : events) {
      if (auto* line = std::get_if<app_event::LogLine>(&e); line && line->text.starts_with("JSON parse error: ")) {
        return true;
      }
    }
    return false;
  }));

  settings_.web_title = "New title";
  service_.update_config(settings_);
  // One update reaches each phone as two messages, the rules first and the configuration second.
  for (Phone* phone : {&first, &second}) {
    const auto rules = phone->receive();
    const auto config = phone->receive();
    EXPECT_TRUE(rules.starts_with(R"({"type":"rules_update","rules":)")) << rules;
    EXPECT_TRUE(config.starts_with(R"({"type":"config_update","config":{"webTitle":"New title",)")) << config;
  }

  second.close();
  EXPECT_TRUE(wait_for_counts({1, 2, 1}));
  // The first phone is still served after the bad JSON.
  first.send(R"({"type":"reset"})");
  EXPECT_TRUE(wait_for_frames(got.size() + 1));
}

TEST_F(WebServiceTest, LinkRefusalsCloseWithOneLogLineAndTypeNothing) {
  auto keyboard = std::make_shared<testing::RecordingKeyboard>();
  options_.input.keyboard = keyboard;
  start();
  const std::string input = R"({"type":"input","text":"x"})";
  // Each case drives a fresh phone into one fault. 1008 is the WebSocket close code for a policy
  // violation, and `reason` is a piece of the log line expected for it.
  const struct {
    std::string name;
    std::function<void(Phone&)> act;
    unsigned close_code;      // 0: any close (the server may cut a sender off halfway)
    std::size_t carried_out;  // frames the phone had typed before the fault
    std::string reason;
  } cases[] = {
      {"a sealed frame before auth",
       [&](Phone& phone) {
         (void)phone.receive_raw();
         phone.send_binary(seal_link_frame(LinkKey{}, 0, input));
       },
       1008, 0, "\"auth\""},
      {"input in clear instead of auth",
       [&](Phone& phone) {
         (void)phone.receive_raw();
         phone.send_text(input);
       },
       1008, 0, "\"auth\""},
      {"an auth with a short salt",
       [&](Phone& phone) {
         (void)phone.receive_raw();
         phone.send_text(R"({"type":"auth","salt":"AAAA"})");
       },
       1008, 0, "\"auth\""},
      {"the wrong key",
       [&](Phone& phone) {
         // Answering the hello succeeds even with the wrong key. The mismatch shows only when the
         // server tries to open the first sealed frame.
         ASSERT_TRUE(phone.answer_hello(kOtherKey));
         phone.send(input);
       },
       1008, 0, "wrong access key"},
      {"a replayed frame",
       [&](Phone& phone) {
         ASSERT_TRUE(phone.link(kKey));
         // One sealed frame is sent twice. The first copy is typed, so carried_out is 1; the
         // second repeats a counter already used and ends the connection.
         const auto frame = phone.seal_next(input);
         phone.send_binary(frame);
         phone.send_binary(frame);
       },
       1008, 1, "out of order"},
      {"a skipped counter",
       [&](Phone& phone) {
         ASSERT_TRUE(phone.link(kKey));
         (void)phone.seal_next(input);
         // The frame sealed above took a counter value but was never sent, so this one arrives one
         // step ahead of what the server expects.
         phone.send(input);
       },
       1008, 0, "out of order"},
      {"a frame of another connection's session",
       [&](Phone& phone) {
         ASSERT_TRUE(phone.link(kKey));
         // Both phones use the same key, yet a frame sealed for one connection must not open on
         // another. Closing `other` normally must not write a refusal line, as exactly one is
         // allowed below.
         Phone other(port());
         phone.send_binary(other.seal_next(input));
         other.close();
       },
       1008, 0, "does not open"},
      {"text after auth",
       [&](Phone& phone) {
         ASSERT_TRUE(phone.answer_hello(kKey));
         phone.send_text(input);
       },
       1008, 0, "text frame after"},
      {"text after the link opened",
       [&](Phone& phone) {
         ASSERT_TRUE(phone.link(kKey));
         phone.send_text(input);
       },
       1008, 0, "text frame after"},
      {"a frame too short to be sealed",
       [&](Phone& phone) {
         ASSERT_TRUE(phone.link(kKey));
         phone.send_binary("\x01\x02");
       },
       1008, 0, "too short"},
      {"a huge frame",
       [&](Phone& phone) {
         ASSERT_TRUE(phone.link(kKey));
         // 300 KiB of text passes the message limit. The server may hang up while it is still
         // being sent, so no particular close code is expected.
         phone.send(R"({"type":"input","text":")" + std::string(300 * 1024, 'x') + "\"}");
       },
       0, 0, "size limit"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      frames_.clear();
    }
    seen_.clear();
    for (auto& event : events_.drain()) seen_.push_back(std::move(event));
    // Throws away what the previous case left in the channel, so that its refusal is not counted
    // for this one.
    seen_.clear();
    Phone phone(port(), "/", std::nullopt, false);
    c.act(phone);
    const auto close_code = phone.wait_for_close();
    if (c.close_code != 0) {
      EXPECT_EQ(close_code, c.close_code) << c.name;
    }
    std::vector<std::string> refusals;
    wait_for_events([&refusals](const auto& events) {
      // The condition sees the whole history on each poll, so the list is rebuilt every time;
      // otherwise one line would be counted again and again.
      refusals.clear();
      for (const auto& e : events) {
        if (auto* line = std::get_if<app_event::LogLine>(&e);
            line && line->text.find(" closed: ") != std::string::npos) {
          refusals.push_back(line->text);
        }
      }
      return !refusals.empty();
    });
    // The wait above ends at the first refusal. This pause lets a second one arrive, so that the
    // check for exactly one means something.
    std::this_thread::sleep_for(50ms);
    for (auto& event : events_.drain()) {
      if (auto* line = std::get_if<app_event::LogLine>(&event);
          line && line->text.find(" closed: ") != std::string::npos) {
        refusals.push_back(line->text);
      }
    }
    ASSERT_EQ(refusals.size(), 1u) << c.name;
    EXPECT_TRUE(refusals[0].starts_with("Phone connection from 127.0.0.1 closed: ")) << refusals[0];
    EXPECT_NE(refusals[0].find(c.reason), std::string::npos) << c.name << ": " << refusals[0];
    EXPECT_EQ(frames().size(), c.carried_out) << c.name;
  }
  // The keyboard records across the whole table, so a single "x" shows that none of the other
  // cases typed anything.
  const auto typed_by_refused = keyboard->typed();
  EXPECT_EQ(typed_by_refused, U"x") << "only the replay case's first frame is typed";

  // The server goes on serving a phone with the key.
  Phone phone(port());
  phone.send(R"({"type":"input","text":"ok"})");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (keyboard->typed() != U"xok" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The earlier "x" is still in the record, which is why "ok" is expected behind it.
  EXPECT_EQ(keyboard->typed(), U"xok");
}

TEST_F(WebServiceTest, TheLinkOpensWithTheSettingsAndCountsOnlyPhonesWithTheKey) {
  settings_.web_title = "Linked title";
  start();
  Phone waiting(port(), "/", std::nullopt, false);
  // Sends the auth but no sealed frame yet, so the server cannot know whether the key is right.
  ASSERT_TRUE(waiting.answer_hello(kKey));
  std::this_thread::sleep_for(100ms);
  for (auto& event : events_.drain()) seen_.push_back(std::move(event));
  EXPECT_TRUE(counts().empty()) << "a connection is no phone before its first sealed frame";

  // Broadcasts reach only opened links; the opened link starts with the settings.
  service_.update_config(settings_);
  // The first sealed frame proves the key. Only now is the phone counted and sent the settings,
  // rules before configuration.
  waiting.send(R"({"type":"ready"})");
  EXPECT_TRUE(waiting.receive().starts_with(R"({"type":"rules_update","rules":)"));
  EXPECT_TRUE(waiting.receive().starts_with(R"({"type":"config_update","config":{"webTitle":"Linked title",)"));
  ASSERT_TRUE(wait_for_counts({1}));
  EXPECT_TRUE(frames().empty()) << "\"ready\" is not carried out";

  // The hello is all that travels in clear, and each connection has its own salt.
  Phone other(port(), "/", std::nullopt, false);
  ASSERT_TRUE(other.answer_hello(kKey));
  // Guards the dereferences below, which need both hellos to have been received.
  ASSERT_TRUE(waiting.hello() && other.hello());
  EXPECT_NE(*waiting.hello(), *other.hello());
  EXPECT_TRUE(waiting.hello()->starts_with(R"({"type":"hello","v":1,"salt":")")) << *waiting.hello();
}

TEST_F(WebServiceTest, StoppingClosesPhoneConnections) {
  start();
  Phone phone(port());
  ASSERT_TRUE(wait_for_counts({1}));
  service_.stop();
  // An empty string is how receive() reports a connection that has ended.
  EXPECT_EQ(phone.receive(), "");  // the connection is gone
  EXPECT_TRUE(port_is_free(port()));
}

TEST_F(WebServiceTest, HostileClientsDoNotHurtOthers) {
  start();
  asio::io_context ioc;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port());

  // A client that never finishes its request holds no worker.
  tcp::socket slow(ioc);
  slow.connect(endpoint);
  // The empty line that ends a header is missing, so the request stays unfinished for the rest of
  // the test.
  asio::write(slow, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));

  // A huge header is refused.
  tcp::socket huge(ioc);
  huge.connect(endpoint);
  limit_waits(huge);
  beast::error_code ec;
  // The server may answer and close before all of it is sent.
  asio::write(huge, asio::buffer("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n"),
              ec);
  std::string answer;
  answer.resize(64);
  const auto n = huge.read_some(asio::buffer(answer), ec);
  // A reset may overtake the answer, so a read error counts as an empty answer, which the next
  // check accepts as a refusal.
  answer.resize(ec ? 0 : n);
  EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 431")) << answer;

  // Garbage and a malformed upgrade end only their own connections.
  tcp::socket garbage(ioc);
  garbage.connect(endpoint);
  limit_waits(garbage);
  asio::write(garbage, asio::buffer(std::string("\x16\x03\x01 not http\r\n\r\n")));
  tcp::socket bad_upgrade(ioc);
  bad_upgrade.connect(endpoint);
  limit_waits(bad_upgrade);
  // The WebSocket key and version headers are missing, so this is no valid handshake.
  asio::write(bad_upgrade, asio::buffer(std::string("GET /") +
                                        " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));

  // An oversized message closes that phone only.
  Phone greedy(port());
  Phone polite(port());
  ASSERT_TRUE(wait_for_counts({1, 2}));
  greedy.send(R"({"type":"log","message":")" + std::string(300 * 1024, 'x') + "\"}");
  EXPECT_EQ(greedy.receive(), "");
  // The greedy phone leaves the count and the polite one stays in it.
  ASSERT_TRUE(wait_for_counts({1, 2, 1}));
  polite.send(R"({"type":"input","text":"ok"})");
  ASSERT_TRUE(wait_for_frames(1));
  EXPECT_EQ(frames().back().second, R"({"type":"input","text":"ok"})");
  EXPECT_EQ(http_request(port(), http::verb::get, "/favicon.ico").status, 200u);
}

// Sends headers around the limit of 8,192 bytes, as page requests and as upgrades, in one write or
// several.
TEST_F(WebServiceTest, HeaderLimitCountsTheWholeHeader) {
  start();
  const std::string page = std::string("GET /") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::string upgrade = std::string("GET /") +
                              " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Each line is 8 bytes long, so the result is `bytes` rounded up to a multiple of 8: asking for
  // 8,049 gives 8,056.
  auto short_lines = [](std::size_t bytes) {
    std::string lines;
    while (lines.size() < bytes) lines += "X-B: b\r\n";
    return lines;
  };
  // `start` and short lines, then one line that makes the header (its
  // closing empty line included) exactly `size` bytes long.
  auto header_of_size = [&short_lines](const std::string& start, std::size_t size) {
    // Needs `size` to be at least 100 more than the start, or the unsigned subtraction wraps. The
    // 100 bytes held back leave room for the padding line even when the short lines overshoot by
    // up to 7.
    auto header = start + short_lines(size - start.size() - 100);
    // "X-Pad: " and the two line ends take 11 bytes. For the page request, 44 bytes long, and a
    // size of 8,192, the short lines add 8,048 for a total of 8,092, so 89 times 'p' fills the
    // rest. For 8,193 they add 8,056 and 82 times 'p' remain.
    header += "X-Pad: " + std::string(size - header.size() - 11, 'p') + "\r\n\r\n";
    return header;
  };
  // In the case of several writes each piece of about 3,000 bytes fits the limit and only their
  // sum does not, so the count has to carry over from one read to the next.
  const struct {
    std::string name;
    std::vector<std::string> writes;
    unsigned status;  // 0: refused, by 431 or by closing
  } cases[] = {
      {"short lines within the limit", {page + short_lines(7 * 1024) + "\r\n"}, 200},
      {"exactly 8 KiB", {header_of_size(page, 8192)}, 200},
      {"one byte more", {header_of_size(page, 8193)}, 0},
      {"160,000 bytes of short lines", {page + short_lines(160'000) + "\r\n"}, 0},
      {"one long line", {page + "X-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n"}, 0},
      {"short lines over several writes",
       {page + short_lines(3000), short_lines(3000), short_lines(3000), short_lines(3000) + "\r\n"},
       0},
      {"upgrade within the limit", {header_of_size(upgrade, 8192)}, 101},
      {"upgrade with short lines", {upgrade + short_lines(160'000) + "\r\n"}, 0},
  };
  for (const auto& c : cases) {
    const auto status = raw_status(port(), c.writes);
    ASSERT_TRUE(status.has_value()) << c.name << ": no answer and no close";
    if (c.status == 0) {
      // Both outcomes are a refusal: the close can reach the client before the 431 does.
      EXPECT_TRUE(*status == 0 || *status == 431) << c.name << ": " << *status;
    } else {
      EXPECT_EQ(*status, c.status) << c.name;
    }
  }
}

TEST_F(WebServiceTest, ChunkedBodiesAreRefusedUnread) {
  // From fuzzing the request handling: the end of a chunked body arriving
  // in small pieces failed an assertion in Beast's parser, which ended any
  // build that keeps assertions.
  start();
  const std::string chunked = " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 411 means that a length is required. It must come before path and method are judged: an
  // unknown path and a valid GET both get it, while the same POST to "/" with a plain length gets
  // the usual 405.
  const struct {
    std::string name;
    std::vector<std::string> writes;
    unsigned status;
  } cases[] = {
      {"the last chunk in pieces", {"POST /help/lan" + chunked + "0\r\n", "~", "hello\r\n", "\r\n"}, 411},
      {"a whole chunked body", {"POST /" + chunked + "5\r\nhello\r\n0\r\n\r\n"}, 411},
      {"a page request with a chunked body", {"GET /" + chunked + "0\r\n\r\n"}, 411},
      {"chunked with a length",
       {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello"},
       411},
      {"a body with its length", {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"}, 405},
  };
  // raw_status gives nothing on silence, which equals no status, so a server that waits for more
  // of the body fails here too.
  for (const auto& c : cases) EXPECT_EQ(raw_status(port(), c.writes), c.status) << c.name;
  EXPECT_EQ(http_request(port(), http::verb::get, "/favicon.ico").status, 200u);
}

TEST_F(WebServiceTest, ConnectionsWithoutTheKeyCannotLockPhonesOut) {
  start();
  asio::io_context ioc;
  std::vector<tcp::socket> neighbours;
  for (int i = 0; i < 4; ++i) neighbours.push_back(connect_from(ioc, "127.0.0.2", port()));
  // More idle connections from one address than the whole server holds.
  std::vector<tcp::socket> flood;
  // At most 32 connections without the key may stay open per address, so 268 of these 300 have to
  // be closed.
  for (int i = 0; i < 300; ++i) flood.push_back(connect_from(ioc, "127.0.0.1", port()));
  auto still_open = [&flood] {
    return std::count_if(flood.begin(), flood.end(), [](auto& socket) { return !closed_by_server(socket); });
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (still_open() > 32 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The loop above also ends when fewer than 32 are left, so the exact comparison catches a server
  // that closes too many.
  EXPECT_EQ(still_open(), 32);

  // A phone with the key gets in from the same address, and stays while
  // the flood goes on.
  EXPECT_EQ(http_request(port(), http::verb::get, "/").status, 200u);
  Phone phone(port());
  ASSERT_TRUE(wait_for_counts({1}));
  // Twice what the address may hold, so places are fought over again while the linked phone has to
  // keep its own.
  for (int i = 0; i < 64; ++i) flood.push_back(connect_from(ioc, "127.0.0.1", port()));
  phone.send(R"({"type":"input","text":"still here"})");
  ASSERT_TRUE(wait_for_frames(1));
  EXPECT_EQ(frames().back().second, R"({"type":"input","text":"still here"})");

  // The other address lost nothing, and its requests are answered.
  for (auto& socket : neighbours) {
    ASSERT_FALSE(closed_by_server(socket));
    asio::write(socket, asio::buffer(std::string("GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n")));
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    http::read(socket, buffer, answer);
    EXPECT_EQ(answer.result_int(), 200u);
  }
}

TEST_F(WebServiceTest, ManyAddressesWithoutTheKeyDisplaceTheirOwnConnectionsFirst) {
  start();
  asio::io_context ioc;
  // Opened before all others, so a server that simply closed its oldest connection would close
  // this one first.
  auto lone = connect_from(ioc, "127.0.0.20", port());
  // Nine addresses, each with as many connections as one address may hold
  // without the key: more than the server's 256 places.
  std::vector<tcp::socket> flood;
  for (int address = 1; address <= 9; ++address) {
    const auto source = "127.0.0." + std::to_string(address);
    for (int i = 0; i < 32; ++i) flood.push_back(connect_from(ioc, source.c_str(), port()));
  }
  EXPECT_EQ(http_request(port(), http::verb::get, "/").status, 200u);
  Phone phone(port());
  ASSERT_TRUE(wait_for_counts({1}));
  // The oldest connection of all stays: its address holds only one.
  ASSERT_FALSE(closed_by_server(lone));
  asio::write(lone, asio::buffer(std::string("GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n")));
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::read(lone, buffer, answer);
  EXPECT_EQ(answer.result_int(), 200u);
}

TEST_F(WebServiceTest, LongTypingLeavesTheNetworkFreeAndEndsWithThePhoneOrTheService) {
  auto keyboard = std::make_shared<testing::RecordingKeyboard>();
  options_.input.keyboard = keyboard;
  start();
  auto presses = [&keyboard] { return keyboard->calls().size(); };
  // Holds once the service has reported taking "ok" as input, which marks the moment the second
  // phone gets its turn.
  auto typed_ok = [](const auto& events) {
    for (const auto& e : events) {
      if (auto* got = std::get_if<app_event::InputReceived>(&e); got && got->text == "ok") return true;
    }
    return false;
  };
  {
    Phone greedy(port());
    Phone other(port());
    ASSERT_TRUE(wait_for_counts({1, 2}));
    // Enough key presses to keep the typing thread busy through all the steps that follow.
    greedy.send(R"({"type":"input","backspace":100000})");
    ASSERT_TRUE(wait_for_frames(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_GT(presses(), 0u);
    // Pages, handshakes and broadcasts go on while the keys are pressed;
    // the other phone's text waits for the one typing thread.
    other.send(R"({"type":"input","text":"ok"})");
    for (int i = 0; i < 20; ++i) ASSERT_EQ(http_request(port(), http::verb::get, "/favicon.ico").status, 200u);
    Phone late(port());
    ASSERT_TRUE(wait_for_counts({1, 2, 3}));
    settings_.web_title = "While typing";
    service_.update_config(settings_);
    EXPECT_TRUE(other.receive().starts_with(R"({"type":"rules_update")"));
    std::this_thread::sleep_for(50ms);
    for (auto& event : events_.drain()) seen_.push_back(std::move(event));
    // "ok" was sent long before this, so its absence shows that it is waiting behind the greedy
    // phone's presses.
    EXPECT_FALSE(typed_ok(seen_));
    // Drops the phone in the middle of its backspaces; the rest of them must be given up.
    greedy.drop();
    // Hanging up ends the presses, and the other phone's text follows.
    EXPECT_TRUE(wait_for_events(typed_ok));
  }
  const auto after_close = presses();
  std::this_thread::sleep_for(100ms);
  // No press is added in a tenth of a second, so the loop has really ended and is not just slow.
  EXPECT_EQ(presses(), after_close);

  // A stop does not wait for a keystroke loop.
  Phone again(port());
  again.send(R"({"type":"input","backspace":100000})");
  std::this_thread::sleep_for(50ms);
  const auto begin = std::chrono::steady_clock::now();
  service_.stop();
  // The presses still to come would take far longer, so a quick stop means that the loop was
  // broken off.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  again.drop();
}

TEST_F(WebServiceTest, FramesSentAheadAreTypedInOrderWithoutLimit) {
  auto keyboard = std::make_shared<testing::RecordingKeyboard>();
  options_.input.keyboard = keyboard;
  start();
  Phone phone(port());
  // More frames than the session queues at once: reading pauses and
  // resumes, nothing is lost or reordered.
  std::u32string expected;
  for (int i = 0; i < 100; ++i) {
    // The letters run from 'a' to 'z' and start over, so a lost or swapped frame changes the typed
    // text.
    const char letter = static_cast<char>('a' + i % 26);
    phone.send(std::string(R"({"type":"input","text":")") + letter + "\"}");
    expected.push_back(static_cast<char32_t>(letter));
  }
  ASSERT_TRUE(wait_for_frames(100));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits for the length alone; the comparison afterwards checks the order.
  while (keyboard->typed().size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(keyboard->typed(), expected);
}

TEST_F(WebServiceTest, APhoneWithManyQueuedFramesLetsAnotherPhoneIn) {
  // Slow enough that one phone's frames queue up while the first is typed.
  struct SlowKeyboard : testing::RecordingKeyboard {
    // At 200 microseconds or more per character, a frame of 100 takes at least 20 ms and the
    // twelve frames at least 240 ms, which leaves time for the other phone to cut in.
    Result<void> type_character(char32_t c) override {
      std::this_thread::sleep_for(200us);
      return RecordingKeyboard::type_character(c);
    }
  };
  auto keyboard = std::make_shared<SlowKeyboard>();
  options_.input.keyboard = keyboard;
  // Without rules no replacement can change the text, so positions in it can be counted in whole
  // frames.
  settings_.rules.clear();
  start();
  Phone busy(port());
  Phone other(port());
  ASSERT_TRUE(wait_for_counts({1, 2}));
  constexpr std::size_t kFrames = 12;
  constexpr std::size_t kLength = 100;
  for (std::size_t i = 0; i < kFrames; ++i) {
    busy.send(R"({"type":"input","text":")" + std::string(kLength, 'a') + "\"}");
  }
  // The busy phone's second turn has taken what it carries out at once.
  ASSERT_TRUE(wait_for_frames(2));
  other.send(R"({"type":"input","text":"b"})");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (keyboard->typed().size() < kFrames * kLength + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const auto typed = keyboard->typed();
  // Twelve frames of 100 and the single "b" make 1,201 characters.
  ASSERT_EQ(typed.size(), kFrames * kLength + 1);
  const auto at = typed.find(U'b');
  // Between two of the busy phone's frames, a few frames after the second,
  // not after all of them.
  EXPECT_EQ(at % kLength, 0u);
  EXPECT_GE(at, 2 * kLength);
  EXPECT_LE(at, 6 * kLength);
}

TEST_F(WebServiceTest, SlowPhoneLosesOnlyItsOldestBroadcasts) {
  // Built directly, with no server or phone, so nothing but this test takes messages from the
  // queue.
  auto state = std::make_shared<ServiceState>(9, options_.events, settings_, kKey);
  int notified = 0;
  auto slow = state->broadcast.subscribe([&notified] { ++notified; });
  // Sends "0" to "39" with no one reading. The queue keeps 32, so "0" to "7" are dropped and "8"
  // is the oldest left.
  for (int i = 0; i < 40; ++i) state->broadcast.send(std::to_string(i));
  std::size_t missed = 0;
  auto first = slow->try_receive(&missed);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "8");  // 40 sent, 32 kept
  EXPECT_EQ(missed, 8u);
  // The subscriber is notified of each send, including those whose message was later dropped.
  EXPECT_EQ(notified, 40);
  state->broadcast.close();
  // Takes out the messages still waiting after the close, and only then asks whether the
  // subscription is closed.
  while (slow->try_receive()) {
  }
  EXPECT_TRUE(slow->closed());
}

TEST_F(WebServiceTest, EveryMessageOfManyPhonesIsTypedInOnePiece) {
  auto keyboard = std::make_shared<testing::RecordingKeyboard>();
  options_.input.keyboard = keyboard;
  settings_.rules.clear();  // no trigger may fire among the characters below
  start();
  constexpr int kPhones = 32;
  constexpr int kMessages = 50;
  // Message m of phone p is one character, its own, repeated 1 to 8 times.
  auto character = [](int p, int m) { return static_cast<char32_t>(0x4E00 + p * kMessages + m); };
  // Phone 1's message 2 is the character 0x4E00 + 52, or 0x4E34, repeated 1 + 3 % 8 = 4 times. The
  // 1,600 characters are all different and end at 0x543F, so each fits one four-digit JSON escape.
  auto length = [](int p, int m) { return static_cast<std::size_t>(1 + (p + m) % 8); };
  std::vector<std::unique_ptr<Phone>> phones;
  for (int p = 0; p < kPhones; ++p) phones.push_back(std::make_unique<Phone>(port()));
  std::size_t total = 0;
  for (int p = 0; p < kPhones; ++p) {
    for (int m = 0; m < kMessages; ++m) total += length(p, m);
  }
  std::vector<std::thread> senders;
  for (int p = 0; p < kPhones; ++p) {
    // `p` is copied because the loop changes it while the threads run. Each thread uses only its
    // own phone, so the sends need no lock.
    senders.emplace_back([&, p] {
      for (int m = 0; m < kMessages; ++m) {
        // A backslash, 'u', four digits and the closing zero take 7 bytes.
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(character(p, m)));
        std::string text;
        for (std::size_t i = 0; i < length(p, m); ++i) text += escaped;
        phones[p]->send(R"({"type":"input","text":")" + text + "\"}");
      }
    });
  }
  for (auto& sender : senders) sender.join();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (keyboard->typed().size() < total && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const auto typed = keyboard->typed();
  // Has to hold before the runs are read: a missing or surplus character would make the checks
  // below meaningless.
  ASSERT_EQ(typed.size(), total);
  // Runs of one character: each message is exactly one run, whole, and each
  // phone's messages come in their order.
  std::vector<int> next_message(kPhones, 0);
  std::size_t broken = 0;
  for (std::size_t i = 0; i < typed.size();) {
    std::size_t end = i;
    while (end < typed.size() && typed[end] == typed[i]) ++end;
    // Reverses the character formula: 0x4E34 gives 52, which is phone 1 and message 2.
    const int index = static_cast<int>(typed[i] - 0x4E00);
    const int p = index / kMessages;
    const int m = index % kMessages;
    // No two messages share a character, so neighbours cannot merge into one run. A message that
    // was split shows up as runs of the wrong length, a swapped one as an unexpected number.
    if (end - i != length(p, m) || next_message[p] != m) ++broken;
    // Continues from the message just seen even after a fault, so one misplaced message does not
    // mark all later ones as broken.
    next_message[p] = m + 1;
    i = end;
  }
  EXPECT_EQ(broken, 0u) << "messages split or out of order";
}

}  // namespace
}  // namespace quillbox
