// LogindPower against a fake logind on a private D-Bus daemon. Nothing here
// talks to the machine's system bus or its real logind.

#include "linux/logind_power.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"

namespace quillbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tests how a restart or shutdown request is carried out over D-Bus, using a scripted service on a
// private bus. Each request first asks the matching Can method and goes on to Reboot or PowerOff
// only if the answer is exactly yes; the tests compare the service's call log with that sequence.
// FakeLogind runs on its own thread and shares its script and log with the test thread under a
// mutex, so a test sets replies, clears the log, makes one request and reads the log. This text is
// the outer error message whenever the asking step fails, while a failure of the action itself has
// a message of its own.
constexpr const char* kPrivilegeError = "failed to enable shutdown privilege";

using testing::PrivateBus;

// A fake org.freedesktop.login1 serving the manager methods on its own
// thread. Each method can answer a verdict (Can* methods), fail with an
// error reply, or hang; every call is recorded.
class FakeLogind {
 public:
  struct Call {
    std::string method;
    std::optional<bool> interactive;   // the boolean argument of Reboot / PowerOff
    bool interaction_allowed = false;  // the message's interactive-authorization flag
    // Lets a test compare a whole log in one step, so a wrong argument or flag fails just as a
    // wrong method does.
    friend bool operator==(const Call&, const Call&) = default;
  };
  enum class Reply { Normal, Error, Hang };

  // Blocks until the thread either owns the service name or has a reason why not, so a returned
  // object can be called at once. On failure it returns null with the reason in why, and the
  // destructor joins the finished thread.
  static std::unique_ptr<FakeLogind> start(const std::string& address, std::string* why) {
    std::unique_ptr<FakeLogind> fake(new FakeLogind());
    std::promise<std::string> ready;
    auto started = ready.get_future();
    // The address is captured by copy because the thread goes on using it after this function has
    // returned.
    fake->thread_ = std::thread([raw = fake.get(), address, &ready] { raw->serve(address, ready); });
    *why = started.get();
    if (!why->empty()) return nullptr;  // the thread has ended
    return fake;
  }

  ~FakeLogind() {
    g_main_loop_quit(loop_);
    // The loop and its context are released only after the join, since the thread works with the
    // context until serve returns.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Takes effect from the next call of that method and stays until overwritten. Clearing the call
  // log does not reset it, so tests that loop over cases set what they depend on in each round.
  void set_verdict(const std::string& method, std::string verdict) {
    std::lock_guard lock(mutex_);
    verdicts_[method] = std::move(verdict);
  }
  void set_reply(const std::string& method, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[method] = reply;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can inspect it while the serving thread
    // adds more.
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  // The loop is built on context_, which works because context_ is declared first and members are
  // initialised in declaration order.
  FakeLogind() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

  // GDBus checks incoming calls against this description and answers unknown methods or wrong
  // argument types itself, so on_call sees just these four methods with these signatures.
  static constexpr const char* kIntrospection =
      "<node>"
      "  <interface name='org.freedesktop.login1.Manager'>"
      "    <method name='CanReboot'><arg type='s' direction='out'/></method>"
      "    <method name='CanPowerOff'><arg type='s' direction='out'/></method>"
      "    <method name='Reboot'><arg type='b' direction='in'/></method>"
      "    <method name='PowerOff'><arg type='b' direction='in'/></method>"
      "  </interface>"
      "</node>";

  void serve(const std::string& address, std::promise<std::string>& ready) {
    // Must come before the connection and the registration: GDBus delivers method calls to the
    // context that was the thread default when the object was registered. Without it they would go
    // to the global context, which nobody runs here.
    g_main_context_push_thread_default(context_);
    g_autoptr(GError) error = nullptr;
    // A connection of its own, not the shared one of the process, so closing it at the end affects
    // nobody else. The bus flag makes it register with the daemon, without which it could not own
    // a name.
    g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, nullptr, nullptr, {}};
    const guint registration = connection
                                   ? testing::export_and_own(connection, kIntrospection, "/org/freedesktop/login1",
                                                             &vtable, this, "org.freedesktop.login1", &error)
                                   : 0;
    // Zero covers a failed connection as well as a failed export. If there is no error object, the
    // remaining cause is that the name has another owner.
    if (!registration) {
      ready.set_value(error ? error->message : "the name org.freedesktop.login1 is taken");
    } else {
      // The caller may send requests from here on. Those that arrive before the loop runs wait in
      // the context and are handled once it does.
      ready.set_value("");
      g_main_loop_run(loop_);
    }
    // Returning an error also gives up the reference to the invocation, so calls left hanging are
    // released here. It has to happen while the connection is still open.
    for (GDBusMethodInvocation* held : held_) {
      g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed", "shutting down");
    }
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    if (connection) g_dbus_connection_close_sync(connection, nullptr, nullptr);
    // Works off what is still queued without waiting for more, so leftover callbacks run on this
    // thread before the context is given up.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<FakeLogind*>(self)->handle(method, parameters, invocation);
  }

  void handle(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    Call call{method, std::nullopt, false};
    // The Can methods carry no argument, so their record keeps an empty optional, which is
    // different from an explicit false.
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
      // GVariant writes a gboolean, which is an int. Passing the address of a C++ bool would
      // overwrite its neighbours.
      gboolean interactive = FALSE;
      g_variant_get(parameters, "(b)", &interactive);
      call.interactive = interactive != FALSE;
    }
    call.interaction_allowed = (g_dbus_message_get_flags(g_dbus_method_invocation_get_message(invocation)) &
                                G_DBUS_MESSAGE_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION) != 0;
    Reply reply;
    std::string verdict;
    {
      // The record and the script lookup share one lock, and the reply is sent after it is
      // released. The call is therefore in the log before the caller can see an answer, so a test
      // may read the log straight after its request.
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      reply = replies_.contains(method) ? replies_[method] : Reply::Normal;
      // Without a script, each method succeeds and each check says yes, so a test sets only what
      // should differ.
      verdict = verdicts_.contains(method) ? verdicts_[method] : "yes";
    }
    switch (reply) {
      // No reply is sent, so the caller has to run into its own time limit. The invocation is kept
      // for serve to finish at shutdown.
      case Reply::Hang: held_.push_back(invocation); return;
      case Reply::Error:
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "Permission denied");
        return;
      case Reply::Normal:
        if (method.starts_with("Can")) {
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", verdict.c_str()));
        } else {
          // A null value stands for an empty reply, which matches methods without output
          // arguments.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        }
        return;
    }
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::vector<GDBusMethodInvocation*> held_;  // serving thread only
  mutable std::mutex mutex_;
  std::map<std::string, std::string> verdicts_;
  std::map<std::string, Reply> replies_;
  std::vector<Call> calls_;
};

using Call = FakeLogind::Call;
using Reply = FakeLogind::Reply;

// Expected log entries. Neither kind may allow interactive authorization, and an action must pass
// an explicit false. With the log compared exactly, a request that could bring up a password
// prompt fails the test.
Call check(const char* method) { return {method, std::nullopt, false}; }
Call act(const char* method) { return {method, false, false}; }

const char* check_method(PowerAction action) { return action == PowerAction::Restart ? "CanReboot" : "CanPowerOff"; }
const char* act_method(PowerAction action) { return action == PowerAction::Restart ? "Reboot" : "PowerOff"; }
const char* name(PowerAction action) { return action == PowerAction::Restart ? "restart" : "shutdown"; }

class LogindPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateBus::installed()) GTEST_SKIP() << "dbus-daemon is not installed";
    std::string why;
    bus_ = PrivateBus::start(&why);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use bus_ without
    // checking it.
    ASSERT_TRUE(bus_) << why;
  }

  // The fake logind, or null (with a recorded failure) when it cannot start.
  FakeLogind* start_logind() {
    std::string why;
    // Not part of SetUp, because one test needs a bus on which nobody owns the service name.
    logind_ = FakeLogind::start(bus_->address(), &why);
    EXPECT_TRUE(logind_) << why;
    return logind_.get();
  }

  // Builds a new object for each use. The time limit is generous by default and cut to 300 ms in
  // the tests that expect it to expire.
  LogindPower power(std::chrono::milliseconds timeout = 3s) const { return LogindPower(bus_->address(), timeout); }

  std::unique_ptr<PrivateBus> bus_;  // outlives the service on it
  std::unique_ptr<FakeLogind> logind_;
};

TEST_F(LogindPowerTest, YesLeadsToOneNonInteractiveCallOfTheMatchingMethod) {
  FakeLogind* fake = start_logind();
  ASSERT_TRUE(fake);
  FakeLogind& logind = *fake;
  for (PowerAction action : {PowerAction::Restart, PowerAction::Shutdown}) {
    SCOPED_TRACE(name(action));
    // Only the matching check says yes, so a mixed-up method fails.
    const PowerAction other = action == PowerAction::Restart ? PowerAction::Shutdown : PowerAction::Restart;
    logind.set_verdict(check_method(action), "yes");
    logind.set_verdict(check_method(other), "no");
    logind.clear_calls();
    const auto result = power().power_action(action);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().full_text());
    // For a restart the log must read CanReboot without an argument, then Reboot with false, and
    // nothing else.
    EXPECT_EQ(logind.calls(), (std::vector<Call>{check(check_method(action)), act(act_method(action))}));
  }
}

TEST_F(LogindPowerTest, AnyOtherVerdictRefusesWithoutActing) {
  FakeLogind* fake = start_logind();
  ASSERT_TRUE(fake);
  FakeLogind& logind = *fake;
  // The near misses YES and yes with a trailing space show that the comparison is exact. The
  // answer challenge, with which logind says that authentication would be needed, is refused like
  // a plain no.
  const std::pair<PowerAction, const char*> cases[] = {
      {PowerAction::Restart, "challenge"},  {PowerAction::Restart, "no"},  {PowerAction::Restart, "na"},
      {PowerAction::Restart, ""},           {PowerAction::Restart, "YES"}, {PowerAction::Restart, "yes "},
      {PowerAction::Shutdown, "challenge"}, {PowerAction::Shutdown, "no"},
  };
  for (const auto& [action, verdict] : cases) {
    SCOPED_TRACE(std::string(name(action)) + " answered '" + verdict + "'");
    logind.set_verdict(check_method(action), verdict);
    logind.clear_calls();
    const auto result = power().power_action(action);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), kPrivilegeError);
    // The chain keeps the outer message first and the cause after it. For a restart answered with
    // na, the cause reads: logind answered CanReboot: na.
    EXPECT_EQ(result.error().chain(),
              (std::vector<std::string>{kPrivilegeError,
                                        std::string("logind answered ") + check_method(action) + ": " + verdict}));
    EXPECT_EQ(logind.calls(), (std::vector<Call>{check(check_method(action))}));
  }
}

TEST_F(LogindPowerTest, ErrorReplies) {
  FakeLogind* fake = start_logind();
  ASSERT_TRUE(fake);
  FakeLogind& logind = *fake;
  struct Case {
    PowerAction action;
    const char* failing;
    const char* message;
    std::vector<Call> calls;
  };
  // The failing step decides the message: an error from a Can method gives the privilege text and
  // stops there, while an error from the action names that method and leaves two calls in the log.
  const Case cases[] = {
      {PowerAction::Restart, "Reboot", "logind Reboot failed", {check("CanReboot"), act("Reboot")}},
      {PowerAction::Shutdown, "PowerOff", "logind PowerOff failed", {check("CanPowerOff"), act("PowerOff")}},
      {PowerAction::Restart, "CanReboot", kPrivilegeError, {check("CanReboot")}},
      {PowerAction::Shutdown, "CanPowerOff", kPrivilegeError, {check("CanPowerOff")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    for (const char* method : {"CanReboot", "CanPowerOff", "Reboot", "PowerOff"}) {
      // All four replies are set in each round, so the error from the previous case does not
      // linger. One side is made a std::string so that the contents are compared and not the
      // pointers.
      logind.set_reply(method, method == std::string(c.failing) ? Reply::Error : Reply::Normal);
    }
    logind.clear_calls();
    const auto result = power().power_action(c.action);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
    // The text sent by the service must survive in the full error, since the outer message alone
    // does not say why the call was turned down.
    EXPECT_NE(result.error().full_text().find("Permission denied"), std::string::npos) << result.error().full_text();
    EXPECT_EQ(logind.calls(), c.calls);
  }
}

TEST_F(LogindPowerTest, NoLogindOnTheBus) {
  for (PowerAction action : {PowerAction::Restart, PowerAction::Shutdown}) {
    SCOPED_TRACE(name(action));
    // The bus works but nobody owns the name, so the failure comes from the call and not from the
    // connection.
    const auto result = power().power_action(action);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), kPrivilegeError);
    EXPECT_NE(result.error().full_text().find(std::string("logind ") + check_method(action) + " call failed"),
              std::string::npos)
        << result.error().full_text();
  }
}

TEST_F(LogindPowerTest, UnansweredCallsTimeOut) {
  FakeLogind* fake = start_logind();
  ASSERT_TRUE(fake);
  FakeLogind& logind = *fake;
  const std::pair<const char*, const char*> cases[] = {
      {"CanReboot", kPrivilegeError},
      {"Reboot", "logind Reboot failed"},
  };
  for (const auto& [hanging, message] : cases) {
    SCOPED_TRACE(hanging);
    logind.set_reply("CanReboot", Reply::Normal);
    // Order matters: the line above first restores the check. In the first case this line makes it
    // hang again. In the second the check passes, so the request gets as far as Reboot and waits
    // there.
    logind.set_reply(hanging, Reply::Hang);
    const auto started = Clock::now();
    const auto result = power(300ms).power_action(PowerAction::Restart);
    // Well above the 300 ms limit even if both steps used it up in full, which would be 600 ms, so
    // a slow machine does not fail the test.
    EXPECT_LT(Clock::now() - started, 2s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), message);
  }
}

TEST_F(LogindPowerTest, FrozenBusTimesOut) {
  bus_->pause();
  // Runs on another thread so that a request that ignores its limit shows up as a failure here and
  // does not block the whole test program.
  auto pending = std::async(std::launch::async,
                            [control = power(300ms)]() mutable { return control.power_action(PowerAction::Shutdown); });
  if (pending.wait_for(2s) != std::future_status::ready) {
    // Does not end the test, because the bus still has to be resumed. Leaving early would make the
    // future's destructor wait for a request that cannot finish.
    ADD_FAILURE() << "still waiting for the frozen bus after 2 s";
  }
  bus_->resume();  // lets a call without a deadline finish too
  const auto result = pending.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), kPrivilegeError);
  EXPECT_NE(result.error().full_text().find("timed out after 300 ms"), std::string::npos) << result.error().full_text();
}

TEST_F(LogindPowerTest, CallsFromManyThreadsAtOnce) {
  FakeLogind* fake = start_logind();
  ASSERT_TRUE(fake);
  FakeLogind& logind = *fake;
  LogindPower power_control = power();  // one object shared by all threads
  constexpr int kThreads = 8;
  std::atomic<int> succeeded = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // The threads only count successes, and the assertions run on the test thread after the
      // joins.
      if (power_control.power_action(PowerAction::Restart).ok()) ++succeeded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded, kThreads);
  int reboots = 0;
  for (const auto& call : logind.calls()) reboots += call == act("Reboot") ? 1 : 0;
  // Eight successes must match eight Reboot calls at the service, which would expose a request
  // that reported success without sending its own call. The checks before them are not counted.
  EXPECT_EQ(reboots, kThreads);
}

int open_descriptors() {
  int count = 0;
  // Walking the directory needs a descriptor of its own, which is part of both measurements and so
  // cancels out.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(LogindPowerTest, EveryCallClosesItsConnection) {
  ASSERT_TRUE(start_logind());
  LogindPower power_control = power();
  ASSERT_TRUE(power_control.power_action(PowerAction::Restart).ok());  // GIO's own threads start here
  // Taken after one complete request, so descriptors that GIO opens once and keeps are already
  // included. Starting from 12, for example, up to 14 would pass, while a leak on each request
  // would give 32.
  const int before = open_descriptors();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(power_control.power_action(PowerAction::Shutdown).ok());
  // GIO's own threads may briefly hold a descriptor more or less; twenty
  // connections left open would be twenty more.
  EXPECT_LE(open_descriptors(), before + 2);
}

// The default object goes to the system bus; DBUS_SYSTEM_BUS_ADDRESS points
// that at the private bus here, and the test checks GIO really follows it
// before calling anything.
TEST_F(LogindPowerTest, DefaultAddressIsTheSystemBus) {
  FakeLogind* fake = start_logind();
  ASSERT_TRUE(fake);
  FakeLogind& logind = *fake;
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  g_autofree gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  const bool redirected = system && bus_->address() == system;
  std::optional<Result<void>> result;
  // Left empty when the redirection did not work, so a default object is never used while it could
  // reach the real service and restart the machine.
  if (redirected) result = LogindPower().power_action(PowerAction::Restart);
  // The environment is restored before the assertions, because a failing one leaves the function
  // at once and would leave the variable changed for later tests.
  if (previous) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ASSERT_TRUE(redirected) << "the system bus address could not be redirected";
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(logind.calls(), (std::vector<Call>{check("CanReboot"), act("Reboot")}));
}

// A plain test without the fixture, since it needs no bus daemon and can run where none is
// installed.
TEST(LogindPowerUnreachableTest, NoBusAtTheAddress) {
  testing::TempDir dir;
  const std::string cases[] = {
      "unix:path=" + (dir / "no-bus-here").string(),  // nothing listens
      "not a bus address",                            // malformed
  };
  for (const auto& address : cases) {
    SCOPED_TRACE(address);
    const auto started = Clock::now();
    const auto result = LogindPower(address, 2s).power_action(PowerAction::Restart);
    // Half of the 2 s limit, so the failure must come from the refused connection or the unusable
    // address and not from waiting for the limit to pass.
    EXPECT_LT(Clock::now() - started, 1s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), kPrivilegeError);
    // At least two causes must stand behind the outer message, so the underlying reason is kept
    // and not just the step that failed.
    EXPECT_GE(result.error().chain().size(), 3u) << result.error().full_text();  // with the reason
  }
}

}  // namespace
}  // namespace quillbox
