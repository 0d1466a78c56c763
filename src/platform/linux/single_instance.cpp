/*
 * Lets one process hold an abstract UNIX socket name and lets later ones ask it to show itself.
 * acquire_single_instance binds the name and gives either the guard or AlreadyRunning. After
 * watch(), GLib calls on_listen_ready, which turns connections into Client records, and
 * on_client_ready collects each request until it matches, fails or runs out of time. The asking
 * side is straight-line code with a deadline. No lock protects the State, so the guard belongs to
 * the thread that runs the default main context.
 */
#include "linux/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "core/file.hpp"

namespace quillbox {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kShowLine = "show\n";
constexpr std::string_view kOkLine = "ok\n";
constexpr guint kClientTimeLimitMs = 1000;
constexpr std::size_t kMaxPendingClients = 16;

Error socket_error(const std::string& what, int error_number) {
  return Error(what, Error(os_error_text(error_number)));
}

// The address of an abstract socket: a leading NUL, then the name.
Result<std::pair<sockaddr_un, socklen_t>> abstract_address(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte of sun_path goes to the leading NUL. With Linux's 108 bytes, names of 1 to 107 bytes
  // fit.
  if (name.empty() || name.size() > sizeof(address.sun_path) - 1) {
    return Error("invalid single-instance socket name");
  }
  address.sun_path[0] = '\0';
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length is part of an abstract name, so it must end exactly at the last byte: "abc" gives 2
  // + 1 + 3 = 6. Passing the full structure size would name a different socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return std::make_pair(address, length);
}

// Abstract sockets have no file permissions, so the peer's user id is checked instead. If it
// cannot be read, the peer counts as another user.
bool same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::getuid();
}

}  // namespace

// GLib holds raw pointers to this object and to its clients, so a source has to be removed before
// the object it points to is destroyed.
struct SingleInstanceGuard::State {
  struct Client {
    State* owner = nullptr;
    int fd = -1;
    std::string received;
    guint io_source = 0;
    guint timer_source = 0;
  };

  int fd = -1;
  guint listen_source = 0;
  std::function<void()> on_show;
  // Owns the connections whose request is not complete yet, keyed by their own address so that
  // drop() can find the entry from a reference.
  std::map<const Client*, std::unique_ptr<Client>> clients;

  ~State() {
    // The listening source goes first, so no new client can appear while the others are dropped.
    if (listen_source != 0) g_source_remove(listen_source);
    while (!clients.empty()) drop(*clients.begin()->second);
    if (fd >= 0) ::close(fd);
  }

  // Removes the client's sources (except one that is ending by itself,
  // whose id the caller has cleared) and closes its descriptor.
  void drop(Client& client) {
    if (client.io_source != 0) g_source_remove(client.io_source);
    if (client.timer_source != 0) g_source_remove(client.timer_source);
    if (client.fd >= 0) ::close(client.fd);
    clients.erase(&client);  // last: destroys the client
  }

  static gboolean on_listen_ready(gint, GIOCondition, gpointer data) {
    auto* state = static_cast<State*>(data);
    for (;;) {
      const int client_fd = ::accept4(state->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client_fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;  // EAGAIN: nothing more queued; anything else: try at the next wake-up
      }
      // The limit bounds the descriptors that unfinished connections can hold. Refused ones are
      // closed at once and the loop goes on emptying the queue.
      if (!same_user(client_fd) || state->clients.size() >= kMaxPendingClients) {
        ::close(client_fd);
        continue;
      }
      auto client = std::make_unique<Client>();
      client->owner = state;
      client->fd = client_fd;
      client->io_source = g_unix_fd_add(client_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                        &State::on_client_ready, client.get());
      client->timer_source = g_timeout_add(kClientTimeLimitMs, &State::on_client_timeout, client.get());
      // Taken before the move empties `client`. The object itself stays where it is, so the
      // pointers already given to GLib remain valid.
      const Client* key = client.get();
      state->clients.emplace(key, std::move(client));
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_client_timeout(gpointer data) {
    auto* client = static_cast<Client*>(data);
    // Clearing the id keeps drop() from removing the source that is being dispatched.
    client->timer_source = 0;  // ends by returning G_SOURCE_REMOVE
    client->owner->drop(*client);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_client_ready(gint, GIOCondition, gpointer data) {
    auto* client = static_cast<Client*>(data);
    State* state = client->owner;
    for (;;) {
      char chunk[16];
      const ssize_t n = ::recv(client->fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // The partial line stays in `received` and the next wake-up appends to it.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      if (n <= 0) break;  // end of stream or an error: the line never came
      client->received.append(chunk, static_cast<std::size_t>(n));
      const auto newline = client->received.find('\n');
      // Fewer than five bytes, such as "sho", may still become the request. Five without a
      // newline, such as "shows", cannot, and fall through to the drop below.
      if (newline == std::string::npos && client->received.size() < kShowLine.size()) continue;
      // The match is exact: bytes that arrive together with the line, as in "show\nx", also end
      // the connection unanswered.
      if (client->received != kShowLine) break;
      // A complete request: take the connection out of the watch list, show,
      // then answer. The callback may do anything, so nothing of the state
      // is touched after it.
      client->io_source = 0;
      // Taking the descriptor out makes drop() leave the connection open for the answer. drop()
      // also cancels the time limit and frees the client.
      const int client_fd = client->fd;
      client->fd = -1;
      state->drop(*client);
      // A copy, because the callback may call watch() or destroy the guard, and either would
      // destroy the stored function while it runs.
      std::function<void()> on_show = state->on_show;
      if (on_show) on_show();
      (void)::send(client_fd, kOkLine.data(), kOkLine.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(client_fd);
      return G_SOURCE_REMOVE;
    }
    client->io_source = 0;
    state->drop(*client);
    return G_SOURCE_REMOVE;
  }
};

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it. A
// move keeps State at its address, so GLib's pointer to it stays good.
SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&&) noexcept = default;
SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&&) noexcept = default;
SingleInstanceGuard::~SingleInstanceGuard() = default;

void SingleInstanceGuard::watch(std::function<void()> on_show) {
  // A moved-from guard has no state, and watching it does nothing.
  if (!state_) return;
  state_->on_show = std::move(on_show);
  // The source is added once; later calls only replace the callback.
  if (state_->listen_source == 0) {
    state_->listen_source = g_unix_fd_add(state_->fd, G_IO_IN, &State::on_listen_ready, state_.get());
  }
}

Result<std::variant<SingleInstanceGuard, AlreadyRunning>> acquire_single_instance(std::string_view name) {
  constexpr const char* kFailed = "single-instance socket failed";
  auto address = abstract_address(name);
  if (!address) return std::move(address).take_error().context(kFailed);

  // From here on, an early return closes the socket through the State destructor.
  auto state = std::make_unique<SingleInstanceGuard::State>();
  state->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state->fd < 0) return socket_error(kFailed, errno);
  if (::bind(state->fd, reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0) {
    const int error_number = errno;
    // bind doubles as the test for a holder: of two processes starting together, one gets the name
    // and the other ends up here.
    if (error_number == EADDRINUSE) return std::variant<SingleInstanceGuard, AlreadyRunning>(AlreadyRunning{});
    return socket_error(kFailed, error_number);
  }
  // Connections made before watch() wait in this queue and are accepted at the first wake-up after
  // it.
  if (::listen(state->fd, 16) != 0) return socket_error(kFailed, errno);
  return std::variant<SingleInstanceGuard, AlreadyRunning>(SingleInstanceGuard(std::move(state)));
}

Result<void> ask_running_instance_to_show(std::string_view name, std::chrono::milliseconds timeout) {
  constexpr const char* kUnreachable = "failed to reach the running instance";
  // The clock starts before connecting, so time spent on connecting and sending shortens the wait
  // for the answer.
  const auto deadline = Clock::now() + timeout;
  auto address = abstract_address(name);
  if (!address) return std::move(address).take_error().context(kUnreachable);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return socket_error(kUnreachable, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // A blocking connect waits while the holder's queue is full, bounded by
  // the send time limit; so does the short write after it.
  const auto whole_ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 1);
  // A zero limit would mean no limit at all, hence the minimum of 1 ms above. 1500 ms becomes 1 s
  // and 500000 µs.
  timeval limit{static_cast<time_t>(whole_ms / 1000), static_cast<suseconds_t>((whole_ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address->first), address->second);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return socket_error(kUnreachable, errno);

  std::size_t sent = 0;
  while (sent < kShowLine.size()) {
    const ssize_t n = ::send(fd, kShowLine.data() + sent, kShowLine.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return socket_error("failed to ask the running instance", errno);
    sent += static_cast<std::size_t>(n);
  }

  std::string answer;
  while (answer.find('\n') == std::string::npos) {
    // Recomputed in each round, so interruptions and partial answers do not extend the wait. Less
    // than a whole millisecond counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error("the running instance did not answer in time");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return socket_error("failed to read the running instance's answer", errno);
    // Goes back to the deadline check, which reports the timeout.
    if (ready == 0) continue;
    char chunk[16];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return socket_error("failed to read the running instance's answer", errno);
    if (n == 0) return Error("the running instance closed the connection without answering");
    answer.append(chunk, static_cast<std::size_t>(n));
    // Bounds the data taken from a peer that sends no newline; the comparison below then rejects
    // it.
    if (answer.size() > 64) break;
  }
  if (answer != kOkLine) return Error("the running instance gave an unexpected answer");
  return success();
}

}  // namespace quillbox
