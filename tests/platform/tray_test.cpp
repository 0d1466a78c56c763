// The tray: finding a tray host, and the indicator itself, driven over D-Bus the way a panel
// drives it. Buses and X servers here are private to the test.

#include "linux/tray.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/expected_tray_menu.hpp"
#include "linux/x11_error_trap.hpp"
#include "support/private_bus.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace quillbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = TrayMenuItem::Kind;
using testing::describe;
using testing::english_menu;
using testing::expected_menu;

// ---------------------------------------------------------------------------
// A private session bus, and a StatusNotifierWatcher on it.

using testing::ScopedEnv;

using testing::PrivateBus;

// Opens a connection of its own instead of GLib's shared one, so that it has its own unique name
// and can be closed without affecting other users. The message bus flag makes GLib send the Hello
// call that obtains this name. Returns null on failure, with the reason in `why` if given;
// otherwise the caller owns the reference.
GDBusConnection* connect_private(const std::string& address, std::string* why) {
  g_autoptr(GError) error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection && why) *why = error->message;
  return connection;
}

// Owns org.kde.StatusNotifierWatcher and records the items that register,
// serving on a thread of its own. Dropping it gives the name up.
class FakeWatcher {
 public:
  // The sender is the unique bus name of the caller. The argument is kept just as it was sent, and
  // may be an object path.
  struct Registration {
    std::string sender;
    std::string argument;
  };

  // Waits for the serving thread to report through the promise, so a returned watcher already owns
  // its name. An empty string means success; otherwise the text is the reason and the result is
  // null.
  static std::unique_ptr<FakeWatcher> start(const std::string& address, std::string* why) {
    std::unique_ptr<FakeWatcher> fake(new FakeWatcher());
    std::promise<std::string> ready;
    auto started = ready.get_future();
    fake->thread_ = std::thread([raw = fake.get(), address, &ready] { raw->serve(address, ready); });
    *why = started.get();
    if (!why->empty()) return nullptr;
    return fake;
  }

  // The loop and its context are released only after the join, because the thread uses both until
  // serve() returns.
  ~FakeWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::optional<Registration> wait_for_registration(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a registration that arrived earlier is returned
    // at once. The entry stays in the list, and a later call gives the same first one.
    if (!registered_.wait_for(lock, limit, [this] { return !registrations_.empty(); })) return std::nullopt;
    return registrations_.front();
  }

 private:
  // The loop is built from the context, which relies on context_ being declared before loop_.
  FakeWatcher() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

  static constexpr const char* kIntrospection =
      "<node>"
      "  <interface name='org.kde.StatusNotifierWatcher'>"
      "    <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "    <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "    <property name='ProtocolVersion' type='i' access='read'/>"
      "  </interface>"
      "</node>";

  void serve(const std::string& address, std::promise<std::string>& ready) {
    // GDBus delivers calls on the context that is the thread default when the object is exported,
    // so this has to come before the connection and the export. Otherwise the calls would go to
    // the default context and not be served by this thread.
    g_main_context_push_thread_default(context_);
    std::string why;
    GDBusConnection* connection = connect_private(address, &why);
    g_autoptr(GError) error = nullptr;
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_get_property, nullptr, {}};
    // Zero stands for each way to fail: no connection, a failed export, or a name that could not
    // be owned.
    const guint registration = connection
                                   ? testing::export_and_own(connection, kIntrospection, "/StatusNotifierWatcher",
                                                             &vtable, this, "org.kde.StatusNotifierWatcher", &error)
                                   : 0;
    if (!registration) {
      // A connection error comes first, then the export error. If neither was set, the name
      // already had an owner.
      ready.set_value(!why.empty() ? why : error ? error->message : "the watcher name is taken");
    } else {
      ready.set_value("");
      g_main_loop_run(loop_);
    }
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    if (connection) {
      // Closing the connection is what makes the bus drop the name, so a later
      // tray_host_available() can find it gone.
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    // Runs what is still queued on the context, such as notifications from unregistering and
    // closing, before the thread lets go of it.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* argument = nullptr;
      // "&s" borrows the string from the parameters instead of copying it; the std::string in the
      // registration makes the copy.
      g_variant_get(parameters, "(&s)", &argument);
      {
        std::lock_guard lock(self->mutex_);
        self->registrations_.push_back({sender, argument});
      }
      self->registered_.notify_all();
    }
    // Both declared methods have no output arguments, so one empty reply fits either.
    // RegisterStatusNotifierHost is answered without being recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError**, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    const std::string name = property;
    // Claims that a host is present, so a client that reads this property does not conclude that
    // its item would go unseen.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    // Joins sender and argument, so ":1.5" with "/item" is listed as ":1.5/item".
    for (const auto& r : self->registrations_) g_variant_builder_add(&items, "s", (r.sender + r.argument).c_str());
    return g_variant_builder_end(&items);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  // Guards registrations_, which the serving thread fills and the test thread reads.
  std::mutex mutex_;
  std::condition_variable registered_;
  std::vector<Registration> registrations_;
};

// For changes made by another process or thread, which become visible some time after the call
// that caused them. The predicate is tried before the clock is checked, so a condition that
// already holds costs no sleep.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s) {
  const auto deadline = Clock::now() + limit;
  while (!predicate()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Finding a tray host.

class TrayHostTest : public ::testing::Test {
 protected:
  // A missing server program skips the test, while one that is installed but does not start fails
  // it. The environment is changed only after both servers run, since their addresses are not
  // known earlier.
  void SetUp() override {
    if (!testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    if (!PrivateBus::installed()) GTEST_SKIP() << "dbus-daemon is not installed";
    std::string why;
    xvfb_ = testing::Xvfb::start(&why);
    ASSERT_TRUE(xvfb_) << why;
    bus_ = PrivateBus::start(&why);
    ASSERT_TRUE(bus_) << why;
    display_env_.emplace("DISPLAY", xvfb_->display().c_str());
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str());
  }

  // Members are destroyed in reverse order, so the environment variables go back before the bus
  // and the X server they point to are stopped.
  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<PrivateBus> bus_;
  std::optional<ScopedEnv> display_env_;
  std::optional<ScopedEnv> bus_env_;
};

TEST_F(TrayHostTest, AWatcherOnTheSessionBusIsAHost) {
  // Shows that the private bus and display have no host of their own; otherwise the positive check
  // below would prove nothing.
  EXPECT_FALSE(tray_host_available());
  std::string why;
  auto watcher = FakeWatcher::start(bus_->address(), &why);
  ASSERT_TRUE(watcher) << why;
  EXPECT_TRUE(tray_host_available());
  watcher.reset();
  // The bus daemon handles the closed connection in its own time, so the name may linger for a
  // moment.
  EXPECT_TRUE(eventually([] { return !tray_host_available(); })) << "the name was given up";
}

TEST_F(TrayHostTest, AnXEmbedTrayManagerIsAHost) {
  Display* manager = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_TRUE(manager);
  const Window window = XCreateSimpleWindow(manager, DefaultRootWindow(manager), 0, 0, 1, 1, 0, 0, 0);
  // The selection is named per screen: screen 0 gives _NET_SYSTEM_TRAY_S0. Owning it is how an
  // XEmbed tray manager makes itself known.
  const std::string selection_name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(manager));
  XSetSelectionOwner(manager, XInternAtom(manager, selection_name.c_str(), False), window, CurrentTime);
  // Xlib buffers requests. The round trip makes sure that the server has the new owner before
  // another connection asks for it.
  XSync(manager, False);
  EXPECT_TRUE(tray_host_available());
  XCloseDisplay(manager);  // the owner window goes with its connection
  EXPECT_TRUE(eventually([] { return !tray_host_available(); }));
}

TEST_F(TrayHostTest, NoHostAndUnreachableBusesAreNotHosts) {
  {
    // Both overrides end with this block, so the paused bus below is again the one that gets
    // asked.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillbox-test-bus");
    ScopedEnv display("DISPLAY", ":9999");
    EXPECT_FALSE(tray_host_available());
  }
  // A bus that accepts but never answers is given up within the time limit.
  bus_->pause();
  const auto started = Clock::now();
  EXPECT_FALSE(tray_host_available());
  // Bounds the wait: a stopped daemon still lets clients connect through the kernel, so without a
  // time limit the query could hang.
  EXPECT_LT(Clock::now() - started, 3s);
  // Lets the daemon run again, so the fixture does not tear down a paused process.
  bus_->resume();
}

TEST_F(TrayHostTest, StartingWithoutAHostFailsCleanly) {
  auto [sender, receiver] = TrayCommandChannel::create();
  auto tray = start_tray(sender, "Quillbox v1.33", "System", "en-US");
  ASSERT_FALSE(tray.ok());
  EXPECT_EQ(tray.error().message(), "no tray host is running");
  // A failed start must not have put a command into the channel.
  EXPECT_FALSE(receiver.try_receive());
}

// ---------------------------------------------------------------------------
// The indicator, in a process of its own (GTK is initialised once per
// process, on one display and one session bus).
//
// This test executable plays that process when QUILLBOX_TRAY_HOST_PROCESS
// is set: before any test runs it opens GTK, starts the tray and reports on
// stdout ("started", "command <what>", "updated", "removed"), taking orders
// on stdin ("update\t<setting>\t<code>\t<tip>", "remove", "quit").

constexpr const char* kHostProcessVariable = "QUILLBOX_TRAY_HOST_PROCESS";

// The flush matters because stdout is a pipe here and therefore fully buffered, while the parent
// waits for each line before it goes on.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Keeps empty fields, so "a\t\tb" gives three parts. The result has at least one part even for an
// empty line, which makes parts[0] valid for the caller.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return parts;
    start = tab + 1;
  }
}

// The language submenu of the GTK menu, one line per item: its type, its
// label, whether it is shown and active. Then the item labelled `choose`
// is activated as a click does it, and the choice and the items are told
// again.
void describe_rendered_menu(const std::string& setting, const std::string& code, const std::string& choose) {
  // Collects the ids passed to the callback in order, so a choice reported twice would be seen as
  // two numbers.
  std::vector<int> chosen;
  GtkWidget* menu = build_gtk_tray_menu(build_tray_menu(setting, code), [&](int id) { chosen.push_back(id); });
  // A new GTK widget has a floating reference. Sinking it makes this function an owner, so the
  // menu stays valid through gtk_widget_destroy until the final unref.
  g_object_ref_sink(menu);
  // This call passes over widgets that have no-show-all set, which is how an item can still be
  // reported as hidden below.
  gtk_widget_show_all(menu);
  g_autoptr(GList) top = gtk_container_get_children(GTK_CONTAINER(menu));
  // Relies on the language submenu being the third entry of the top menu, counted from 0.
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(g_list_nth_data(top, 2)));
  g_autoptr(GList) items = gtk_container_get_children(GTK_CONTAINER(submenu));
  auto describe_items = [&] {
    for (GList* each = items; each; each = each->next) {
      GtkWidget* item = GTK_WIDGET(each->data);
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
      // Radio items are check items too in GTK's class hierarchy; the type test keeps plain items
      // and separators out of the getter.
      const bool active = GTK_IS_CHECK_MENU_ITEM(item) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
      say(std::string("item ") + G_OBJECT_TYPE_NAME(item) + " '" + (label ? label : "") + "'" +
          (gtk_widget_get_visible(item) ? "" : " hidden") + (active ? " active" : ""));
    }
  };
  describe_items();
  for (GList* each = items; each; each = each->next) {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(each->data));
    if (label && choose == label) gtk_menu_item_activate(GTK_MENU_ITEM(each->data));
  }
  std::string ids;
  for (int id : chosen) ids += " " + std::to_string(id);
  // For example "chosen 1103" for one choice, or only "chosen" when the callback did not run.
  say("chosen" + ids);
  describe_items();
  // Marks the end of the report. The parent collects lines until it reads this one.
  say("rendered");
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

// Returns 2 when GTK cannot open the display, 1 when the tray does not start, and 0 after an
// orderly end. Both failures print an "error" line first, which ends the parent's wait for
// "started".
int run_tray_host_process() {
  if (!gtk_init_check(nullptr, nullptr)) {
    say("error gtk_init_check failed");
    return 2;
  }
  auto [sender, receiver] = TrayCommandChannel::create();
  const char* tip = std::getenv("QUILLBOX_TRAY_TIP");
  auto started = start_tray(sender, tip ? tip : "", "System", "en-US");
  if (!started) {
    say("error " + started.error().full_text());
    return 1;
  }
  std::unique_ptr<TrayControl> tray = std::move(started).value();

  // Points at locals of this function. The callbacks that use it run from gtk_main(), which
  // returns before those locals go away.
  struct Host {
    TrayCommandChannel::Receiver* receiver;
    std::unique_ptr<TrayControl>* tray;
    std::string input;
  } host{&receiver, &tray, {}};

  // Turns queued tray commands into output lines every 10ms. Both this and the reader of stdin run
  // on the GTK thread, so their lines cannot mix.
  g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* h = static_cast<Host*>(data);
        for (auto& command : h->receiver->drain()) say("command " + describe(command));
        return G_SOURCE_CONTINUE;
      },
      &host);
  g_unix_fd_add(
      STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* h = static_cast<Host*>(data);
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // 0 is the end of input and a negative value an error. Either way no more orders can come,
        // so the main loop is left.
        if (n <= 0) {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        // One read may hold part of a line or several lines. What follows the last newline stays
        // in `input` until the next read completes it.
        h->input.append(chunk, static_cast<std::size_t>(n));
        for (auto newline = h->input.find('\n'); newline != std::string::npos; newline = h->input.find('\n')) {
          const auto parts = split_tabs(h->input.substr(0, newline));
          h->input.erase(0, newline + 1);
          // The count is checked before the fields are used. An order with the wrong number of
          // fields is ignored and gets no reply.
          if (parts[0] == "update" && parts.size() == 4) {
            (*h->tray)->update(parts[1], parts[2], parts[3]);
            say("updated");
          } else if (parts[0] == "render" && parts.size() == 4) {
            describe_rendered_menu(parts[1], parts[2], parts[3]);
          } else if (parts[0] == "remove") {
            (*h->tray)->remove();
            say("removed");
          } else if (parts[0] == "quit") {
            gtk_main_quit();
          }
        }
        return G_SOURCE_CONTINUE;
      },
      &host);
  say("started");
  gtk_main();
  // Destroys the tray while the command channel's receiver still exists.
  tray.reset();
  return 0;
}

class TrayHostProcessHook : public ::testing::Environment {
 public:
  // Does nothing in a normal test run. In the child process it plays the indicator host and ends
  // the process, so control does not come back to the test runner.
  void SetUp() override {
    if (!std::getenv(kHostProcessVariable)) return;
    const int code = run_tray_host_process();
    std::fflush(stdout);
    // Skips static destructors and the runner's own reporting. It need not write out stdio
    // buffers, hence the explicit flush before it.
    std::_Exit(code);
  }
};
// Runs during static initialisation, before the runner starts. GoogleTest takes ownership of the
// environment, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const kTrayHostProcessHook =
    ::testing::AddGlobalTestEnvironment(new TrayHostProcessHook);

// A menu node as com.canonical.dbusmenu exports it.
struct MenuNode {
  // The initial values stand for properties that the exporter leaves out: an item without
  // "visible" is visible, and -1 means that no toggle state was given.
  int id = 0;
  std::string type, label, toggle_type, children_display;
  int toggle_state = -1;
  bool visible = true;
  std::vector<MenuNode> children;
};

MenuNode parse_node(GVariant* node) {
  MenuNode out;
  gint32 id = 0;
  g_autoptr(GVariant) properties = nullptr;
  g_autoptr(GVariant) children = nullptr;
  // The '@' forms return new references to the two containers, which g_autoptr releases at the
  // end.
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  out.id = id;
  const gchar* text = nullptr;
  // g_variant_lookup returns false for a missing key or another type, and the default in `out`
  // then stays. The text is borrowed from `properties`, so it is copied into the node at once.
  if (g_variant_lookup(properties, "type", "&s", &text)) out.type = text;
  if (g_variant_lookup(properties, "label", "&s", &text)) out.label = text;
  if (g_variant_lookup(properties, "toggle-type", "&s", &text)) out.toggle_type = text;
  if (g_variant_lookup(properties, "children-display", "&s", &text)) out.children_display = text;
  gint32 state = -1;
  if (g_variant_lookup(properties, "toggle-state", "i", &state)) out.toggle_state = state;
  gboolean visible = TRUE;
  if (g_variant_lookup(properties, "visible", "b", &visible)) out.visible = visible != FALSE;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    // Children travel boxed in an 'av' array, so each one has to be unwrapped before it has the
    // node's shape.
    g_autoptr(GVariant) inner = g_variant_get_variant(child);
    out.children.push_back(parse_node(inner));
    g_variant_unref(child);
  }
  return out;
}

// The exported menu read back as the model it should show (identifiers are
// the exporter's, so they are left at 0; hidden items are left out).
std::vector<TrayMenuItem> as_model(const std::vector<MenuNode>& nodes) {
  // The type is tested first, then the submenu hint, then the toggle. An item with none of these
  // is a plain command.
  std::vector<TrayMenuItem> items;
  for (const auto& node : nodes) {
    if (!node.visible) continue;
    if (node.type == "separator") {
      items.push_back({Kind::Separator, 0, "", false, {}});
    } else if (node.children_display == "submenu") {
      items.push_back({Kind::Submenu, 0, node.label, false, as_model(node.children)});
    } else if (node.toggle_type == "radio") {
      items.push_back({Kind::Radio, 0, node.label, node.toggle_state == 1, {}});
    } else if (!node.toggle_type.empty()) {
      // Keeps an unexpected toggle type in the label, so that a language exported as a check mark
      // reads "checkmark: Deutsch" and fails to match the radio item expected.
      items.push_back({Kind::Command, 0, node.toggle_type + ": " + node.label, node.toggle_state == 1, {}});
    } else {
      items.push_back({Kind::Command, 0, node.label, false, {}});
    }
  }
  return items;
}

// Clears the ids at each depth of the model, because as_model() leaves them at 0 and the
// comparison would otherwise fail on them.
std::vector<TrayMenuItem> without_ids(std::vector<TrayMenuItem> items) {
  for (auto& item : items) {
    item.id = 0;
    item.children = without_ids(std::move(item.children));
  }
  return items;
}

// Searches depth first and returns the first match. An item with children is not matched itself,
// only searched, so the title of the language submenu cannot be picked as a choice.
std::optional<int> find_id(const std::vector<MenuNode>& nodes, const std::string& label) {
  for (const auto& node : nodes) {
    if (node.label == label && node.children.empty()) return node.id;
    if (auto found = find_id(node.children, label)) return found;
  }
  return std::nullopt;
}

class TrayIndicatorTest : public TrayHostTest {
 protected:
  // Whether a StatusNotifierWatcher runs on the bus.
  virtual bool with_watcher() const { return true; }

  void SetUp() override {
    TrayHostTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before bus_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    if (with_watcher()) {
      // Started before the indicator process, so the item finds a watcher to register with from
      // the beginning.
      watcher_ = FakeWatcher::start(bus_->address(), &why);
      ASSERT_TRUE(watcher_) << why;
    }
    connection_ = connect_private(bus_->address(), &why);
    ASSERT_TRUE(connection_) << why;
  }
  void TearDown() override {
    // The indicator goes first, while its bus and X server are still running; the base fixture's
    // members are destroyed later.
    if (child_) child_->stop(2000ms);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  // Starts the indicator process; null (with a failure recorded) when it
  // does not report "started".
  testing::ChildProcess* start_indicator(const std::string& tip) {
    std::string why;
    child_ = testing::ChildProcess::spawn(
        // The filter must match a test of this binary, or the runner skips
        // the environment that turns the child into the indicator host.
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=TrayHostTest.*"},
        {{kHostProcessVariable, "1"},
         {"QUILLBOX_TRAY_TIP", tip},
         {"DISPLAY", xvfb_->display()},
         {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
         {"XDG_RUNTIME_DIR", runtime_dir_.path().string()},
         {"GDK_BACKEND", "x11"},
         {"NO_AT_BRIDGE", "1"},
         {"GTK_A11Y", "none"},
         {"G_DEBUG", "fatal-criticals"}},  // a misuse of GTK or the indicator ends the process
        &why);
    EXPECT_TRUE(child_) << why;
    if (!child_) return nullptr;
    // Its first lines are the test runner's own.
    std::optional<std::string> line;
    // Skips other output until the process reports success or an error. An empty result, from a
    // time limit or the end of output, stops the loop as well.
    while ((line = child_->read_line(20s)) && *line != "started" && !line->starts_with("error")) {
    }
    EXPECT_EQ(line, "started");
    return line == "started" ? child_.get() : nullptr;
  }

  // Makes a blocking call with a limit of 5 seconds. A floating `parameters` value is consumed by
  // GLib. The caller owns the reply; null means failure, with the reason in `why` if given. A null
  // `reply_type` accepts any reply.
  GVariant* call(const std::string& destination, const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, const char* reply_type, std::string* why = nullptr) {
    g_autoptr(GError) error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, destination.c_str(), path.c_str(), interface, method,
                                                  parameters, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply && why) *why = error->message;
    return reply;
  }

  std::optional<std::string> item_property(const char* name) {
    g_autoptr(GVariant) reply = call(item_name_, item_path_, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!reply) return std::nullopt;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // "Menu" is an object path and the other properties read here are strings, so both types are
    // accepted. Another type gives nullopt, just like a failed call.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      return std::string(g_variant_get_string(value, nullptr));
    }
    return std::nullopt;
  }

  std::vector<MenuNode> layout() {
    std::string why;
    g_autoptr(GVariant) reply =
        call(item_name_, menu_path_, "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", &why);
    if (!reply) {
      ADD_FAILURE() << "GetLayout failed: " << why;
      return {};
    }
    guint32 revision = 0;
    g_autoptr(GVariant) root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    // The root is only a container, so its children are returned as the top level of the menu.
    return parse_node(root).children;
  }

  void click(const std::string& label) {
    // The layout is read again for each click, since the ids belong to the exporter and may change
    // when the menu is rebuilt.
    const auto id = find_id(layout(), label);
    ASSERT_TRUE(id) << label;
    std::string why;
    g_autoptr(GVariant) reply =
        call(item_name_, menu_path_, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), nullptr, &why);
    EXPECT_TRUE(reply) << why;
  }

  testing::TempDir runtime_dir_;
  std::unique_ptr<FakeWatcher> watcher_;
  GDBusConnection* connection_ = nullptr;
  std::unique_ptr<testing::ChildProcess> child_;
  // Empty until the test fills them from the watcher's registration and the item's "Menu"
  // property. item_property(), layout() and click() depend on them.
  std::string item_name_, item_path_, menu_path_;
};

TEST_F(TrayIndicatorTest, TheMenuSendsCommandsAndFollowsUpdates) {
  std::string tip;
  // 130 characters of three bytes each make 390 bytes. If the tip were cut in the middle of a
  // character, the result would not be valid UTF-8, which a D-Bus string has to be.
  for (int i = 0; i < 130; ++i) tip += "文";
  testing::ChildProcess* child = start_indicator(tip);
  ASSERT_TRUE(child);

  const auto registration = watcher_->wait_for_registration(10s);
  ASSERT_TRUE(registration) << "the indicator never registered with the watcher";
  item_name_ = registration->sender;
  // The argument may be the item's path or a bus name. In the second case the item is at the
  // conventional path.
  item_path_ = registration->argument.starts_with("/") ? registration->argument : "/StatusNotifierItem";

  // The item as a panel sees it.
  EXPECT_EQ(item_property("Id"), "quillbox");
  EXPECT_EQ(item_property("Category"), "ApplicationStatus");
  EXPECT_EQ(item_property("Status"), "Active");
  EXPECT_EQ(item_property("Title"), tray_tip_text(tip));
  const auto icon_name = item_property("IconName");
  const auto icon_path = item_property("IconThemePath");
  ASSERT_TRUE(icon_name && icon_path);
  // The properties give a folder and a name without extension, and a panel joins them in this way
  // to find the picture.
  const std::filesystem::path icon_file = std::filesystem::path(*icon_path) / (*icon_name + ".png");
  // The child was started with XDG_RUNTIME_DIR set to this folder, so the icon must not be written
  // elsewhere.
  EXPECT_TRUE(icon_file.string().starts_with(runtime_dir_.path().string())) << icon_file;
  // The eight bytes are the PNG signature, so this checks that the file holds an image and is not
  // empty or partly written at its start.
  EXPECT_EQ(testing::read_text(icon_file).substr(0, 8), "\x89PNG\r\n\x1a\n") << icon_file;
  const auto menu_path = item_property("Menu");
  ASSERT_TRUE(menu_path);
  menu_path_ = *menu_path;

  EXPECT_EQ(as_model(layout()), without_ids(english_menu("System")));

  // A language item sends its code once; the mark stays with the stored
  // setting until the tray is updated.
  click("Deutsch");
  EXPECT_EQ(child->read_line(5s), "command language de-DE");
  // Choosing a language only sends a command. The process has not called update(), so the mark
  // must still be on "System".
  EXPECT_EQ(as_model(layout()), without_ids(english_menu("System")));
  click("System");
  EXPECT_EQ(child->read_line(5s), "command language System");
  EXPECT_EQ(as_model(layout()), without_ids(english_menu("System")));
  click("Exit and open program folder");
  EXPECT_EQ(child->read_line(5s), "command open-folder");
  click("Show window");
  EXPECT_EQ(child->read_line(5s), "command show");

  // A left click (Activate) and a middle click (SecondaryActivate).
  std::string why;
  for (const char* method : {"Activate", "SecondaryActivate"}) {
    g_autoptr(GVariant) activated =
        call(item_name_, item_path_, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 0, 0), nullptr, &why);
    EXPECT_TRUE(activated) << method << ": " << why;
    // Reading one line after each call shows that each kind of click leads to the same command.
    EXPECT_EQ(child->read_line(5s), "command show") << method;
  }

  // An update relabels the menu, moves the mark and changes the tip,
  // without sending anything.
  ASSERT_TRUE(child->write_line("update\tde-DE\tde-DE\tQuillbox v2"));
  EXPECT_EQ(child->read_line(5s), "updated");
  const auto german = without_ids(
      expected_menu("Fenster anzeigen", "Sprache (Language)", "Beenden und Programmordner öffnen", "Beenden", "de-DE"));
  // The menu is exported again after update() has returned, so it is read until it matches.
  EXPECT_TRUE(eventually([&] { return as_model(layout()) == german; }));
  EXPECT_TRUE(eventually([&] { return item_property("Title") == "Quillbox v2"; }));
  click("Beenden");
  // Lines arrive in order. A command sent by mistake during the update would be read here in place
  // of "command exit".
  EXPECT_EQ(child->read_line(5s), "command exit") << "nothing else may come before";
  // The middle click is tied to a menu item, and the update may have replaced that item with a new
  // one.
  g_autoptr(GVariant) activated_again = call(item_name_, item_path_, "org.kde.StatusNotifierItem", "SecondaryActivate",
                                             g_variant_new("(ii)", 0, 0), nullptr, &why);
  EXPECT_TRUE(activated_again) << why;
  EXPECT_EQ(child->read_line(5s), "command show") << "the middle click follows the rebuilt menu";

  // Removal takes the item off at once.
  ASSERT_TRUE(child->write_line("remove"));
  EXPECT_EQ(child->read_line(5s), "removed");
  EXPECT_TRUE(eventually([&] {
    const auto status = item_property("Status");
    // Either the item no longer answers, or it still exists and reports itself as hidden.
    return !status || *status == "Passive";
  }));
  ASSERT_TRUE(child->write_line("quit"));
  // No line at all means that the output has ended, so nothing was sent while quitting.
  EXPECT_EQ(child->read_line(5s), std::nullopt);
  EXPECT_EQ(child->stop(2000ms), 0);
}

// The languages as GTK shows them: one group of radio items in which only
// the stored language is active. A choice does not move the mark.
TEST_F(TrayIndicatorTest, TheLanguagesAreOneRadioGroupMarkingOnlyTheStoredOne) {
  testing::ChildProcess* child = start_indicator("Quillbox");
  ASSERT_TRUE(child);
  const std::vector<std::string> labels = {"System",  "简体中文", "繁體中文",          "English",
                                           "日本語",  "Deutsch",  "Español",           "Français",
                                           "Русский", "한국어",   "Português (Brasil)"};
  // The ids follow the order of the labels from 1100: "System" is 1100, "English" at index 3 is
  // 1103, and "Deutsch" at index 5 is 1105. The setting "de-de" is not an exact match for "de-DE",
  // so no language is marked.
  const struct {
    const char* setting;
    const char* choose;
    std::string marked;  // empty: none of the languages
    const char* chosen;
  } cases[] = {
      {"de-DE", "English", "Deutsch", "chosen 1103"},
      {"System", "System", "System", "chosen 1100"},
      {"de-de", "Deutsch", "", "chosen 1105"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::vector<std::string> items;
    for (const auto& label : labels) {
      items.push_back("item GtkRadioMenuItem '" + label + "'" + (label == c.marked ? " active" : ""));
    }
    // A GTK radio group shows one active member. When no language matches, a hidden item holds the
    // mark, so none of the visible ones seems chosen.
    if (c.marked.empty()) items.push_back("item GtkRadioMenuItem '' hidden active");
    // The item lines are expected twice, before and after the choice and identical, which is how
    // the test shows that the mark did not move.
    std::vector<std::string> expected = items;
    expected.push_back(c.chosen);
    expected.insert(expected.end(), items.begin(), items.end());

    ASSERT_TRUE(child->write_line(std::string("render\t") + c.setting + "\ten-US\t" + c.choose));
    std::vector<std::string> lines;
    for (auto line = child->read_line(5s); line && *line != "rendered"; line = child->read_line(5s)) {
      lines.push_back(*line);
    }
    EXPECT_EQ(lines, expected);
  }
}

// ---------------------------------------------------------------------------
// The XEmbed icon, docked in a tray manager of the test's own.

// Owns the system tray selection of the screen and embeds each icon that
// asks to dock at the top-left corner of its window. X errors about icons
// that went away are the test's to see, not fatal.
class FakeTrayManager {
 public:
  // Takes the tray selection of the screen, then announces it. Returns null with a reason when the
  // display cannot be opened; the destructor copes with that half-built object.
  static std::unique_ptr<FakeTrayManager> start(const std::string& display_name, std::string* why) {
    std::unique_ptr<FakeTrayManager> manager(new FakeTrayManager());
    manager->display_ = XOpenDisplay(display_name.c_str());
    if (!manager->display_) {
      *why = "cannot open " + display_name;
      return nullptr;
    }
    Display* display = manager->display_;
    X11ErrorTrap trap(display);
    const Window root = DefaultRootWindow(display);
    manager->window_ = XCreateSimpleWindow(display, root, 0, 0, 128, 32, 0, 0, 0);
    XMapWindow(display, manager->window_);
    const std::string selection_name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, selection_name.c_str(), False);
    XSetSelectionOwner(display, selection, manager->window_, CurrentTime);
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    // The MANAGER message on the root window tells clients that are already running that a tray
    // has appeared. It carries the time, the selection and the owner window.
    announce.xclient.message_type = XInternAtom(display, "MANAGER", False);
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(selection);
    announce.xclient.data.l[2] = static_cast<long>(manager->window_);
    XSendEvent(display, root, False, StructureNotifyMask, &announce);
    XSync(display, False);
    return manager;
  }

  ~FakeTrayManager() {
    if (!display_) return;
    X11ErrorTrap trap(display_);
    // Closing the connection makes the server destroy the manager's window and give up the
    // selection.
    XCloseDisplay(display_);
  }

  // Waits until an icon is docked and shown; None when none is.
  Window wait_for_icon(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      // Docking requests are handled only in pump(), so it has to run in each round; without it
      // the icon would not be embedded.
      pump();
      if (icon_ != None && viewable(icon_)) return icon_;
      // Sleeps until the server sends something, at most 50ms. The short limit also covers an
      // event that Xlib already read into its queue, which the socket would no longer signal.
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 50);
    }
    return None;
  }

  // The windows mapped on the root window that no window manager would
  // manage: popup menus.
  std::vector<Window> popups() {
    X11ErrorTrap trap(display_);
    std::vector<Window> found;
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      // A window may vanish between the query and this call. The call then returns 0, and the trap
      // keeps the X error from ending the test.
      if (XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable &&
          attributes.override_redirect) {
        found.push_back(children[i]);
      }
    }
    if (children) XFree(children);
    return found;
  }

  // Presses and releases the button over the middle of the docked icon.
  void click(unsigned button, int times = 1) {
    X11ErrorTrap trap(display_);
    pump();
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, icon_, &attributes);
    int x = 0, y = 0;
    Window child = None;
    // XTest places the pointer in root coordinates, so the middle of the icon is translated from
    // the icon's own: a 24 by 24 icon is hit at 12,12 inside it.
    XTranslateCoordinates(display_, icon_, DefaultRootWindow(display_), attributes.width / 2, attributes.height / 2, &x,
                          &y, &child);
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    for (int i = 0; i < times; ++i) {
      XTestFakeButtonEvent(display_, button, True, CurrentTime);
      XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }
    // Without this the fake events could stay in Xlib's buffer while the test waits for their
    // effect.
    XSync(display_, False);
  }

  void press_key(KeySym sym) {
    // XTest takes key codes, which depend on the server's keyboard map, so the symbol is looked up
    // first.
    const KeyCode code = XKeysymToKeycode(display_, sym);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
  }

 private:
  FakeTrayManager() = default;

  bool viewable(Window window) {
    X11ErrorTrap trap(display_);
    XWindowAttributes attributes;
    // IsViewable requires the window and its ancestors to be mapped, so an icon whose parent is
    // hidden does not count. A window that no longer exists gives false.
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
  }

  // Embeds the icons that asked to dock since the last time.
  void pump() {
    X11ErrorTrap trap(display_);
    const Atom opcode = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    // XPending does not block, and a positive count means that XNextEvent will not either, so this
    // empties the queue and returns.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      constexpr long kRequestDock = 0;
      if (event.type == ClientMessage && event.xclient.message_type == opcode &&
          event.xclient.data.l[1] == kRequestDock) {
        // In a dock request l[1] is the opcode and l[2] the window to embed. A later request
        // replaces the earlier one in icon_.
        icon_ = static_cast<Window>(event.xclient.data.l[2]);
        embed(icon_);
      }
    }
  }

  // XEmbed: the icon becomes a child of the manager's window and is told so.
  void embed(Window icon) {
    // The icon is placed in the manager's window first and then told about it, so the parent named
    // in the message is already true when the client reads it.
    XReparentWindow(display_, icon, window_, 0, 0);
    XMapWindow(display_, icon);
    XEvent notify{};
    notify.xclient.type = ClientMessage;
    notify.xclient.window = icon;
    notify.xclient.message_type = XInternAtom(display_, "_XEMBED", False);
    notify.xclient.format = 32;
    notify.xclient.data.l[0] = CurrentTime;
    notify.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
    notify.xclient.data.l[3] = static_cast<long>(window_);
    XSendEvent(display_, icon, False, NoEventMask, &notify);
    XSync(display_, False);
  }

  Display* display_ = nullptr;
  Window window_ = None;
  // This is the window that click() aims at, so wait_for_icon() has to succeed before a click.
  Window icon_ = None;  // the last one docked
};

class TrayXEmbedTest : public TrayIndicatorTest {
 protected:
  // With no watcher on the bus, the tray manager is the only host left, which brings out the
  // XEmbed icon.
  bool with_watcher() const override { return false; }
};

TEST_F(TrayXEmbedTest, ClicksShowTheWindowAndTheRightButtonOpensTheMenu) {
  std::string why;
  // The manager has to exist before the indicator starts, because start_tray() fails when it finds
  // no host.
  auto manager = FakeTrayManager::start(xvfb_->display(), &why);
  ASSERT_TRUE(manager) << why;
  testing::ChildProcess* child = start_indicator("Quillbox v1.33");
  ASSERT_TRUE(child);
  ASSERT_NE(manager->wait_for_icon(10s), static_cast<Window>(None)) << "no icon docked";
  std::this_thread::sleep_for(200ms);  // the icon selects its input once embedded

  const struct {
    const char* what;
    unsigned button;
    int times;
  } shows[] = {{"left click", 1, 1}, {"double click", 1, 2}, {"middle click", 2, 1}};
  for (const auto& c : shows) {
    manager->click(c.button, c.times);
    // The first command is required. More of the same may follow, as a double click is two
    // presses, but a different command fails.
    EXPECT_EQ(child->read_line(5s), "command show") << c.what;
    while (auto extra = child->read_line(300ms)) EXPECT_EQ(*extra, "command show") << c.what;
    // Checked after the output has been quiet for 300ms, which gives a menu opened by mistake time
    // to appear.
    EXPECT_TRUE(manager->popups().empty()) << c.what << " opened a menu";
  }

  // The right button opens the menu; Escape closes it without a choice.
  manager->click(3);
  EXPECT_TRUE(eventually([&] { return !manager->popups().empty(); })) << "no menu opened";
  // The open menu is expected to hold the keyboard grab, so the key needs no particular window to
  // be focused.
  manager->press_key(XK_Escape);
  EXPECT_TRUE(eventually([&] { return manager->popups().empty(); })) << "the menu stayed open";
  // Neither the right click nor closing the menu may send a command, not even the one for showing
  // the window.
  EXPECT_EQ(child->read_line(500ms), std::nullopt);

  ASSERT_TRUE(child->write_line("quit"));
  EXPECT_EQ(child->read_line(5s), std::nullopt);
  EXPECT_EQ(child->stop(2000ms), 0);
}

}  // namespace
}  // namespace quillbox
