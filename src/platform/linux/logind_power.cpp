#include "linux/logind_power.hpp"

#include "linux/gio_watchdog.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quillbox {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kObjectPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kPrivilegeError = "failed to enable shutdown privilege";

std::string timeout_text(std::chrono::milliseconds timeout) {
  return "timed out after " + std::to_string(timeout.count()) + " ms";
}

struct ConnectionCloser {
  void operator()(GDBusConnection* connection) const {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionCloser>;

// Opens a private connection to the bus at `address` (empty: the system
// bus). A private connection, unlike the shared one of g_bus_get, does not
// end the process when the bus goes away and is closed after use.
Result<Connection> connect_to_bus(const std::string& address, std::chrono::milliseconds timeout) {
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  Watchdog watchdog(cancellable, timeout);
  g_autoptr(GError) error = nullptr;

  std::string target = address;
  if (target.empty()) {
    g_autofree gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable, &error);
    if (!system) {
      return Error("cannot find the D-Bus system bus",
                   Error(watchdog.fired() ? timeout_text(timeout) : std::string(error->message)));
    }
    target = system;
  }

  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      target.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &error);
  if (!connection) {
    return Error("cannot connect to the D-Bus bus at " + target,
                 Error(watchdog.fired() ? timeout_text(timeout) : std::string(error->message)));
  }
  return Connection(connection);
}

// Calls a logind manager method synchronously, never interactively.
GVariant* call_manager(GDBusConnection* connection, const char* method, GVariant* parameters,
                       const GVariantType* reply_type, std::chrono::milliseconds timeout, GError** error) {
  const int timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, INT_MAX));
  return g_dbus_connection_call_sync(connection, kService, kObjectPath, kManagerInterface, method, parameters,
                                     reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, error);
}

}  // namespace

LogindPower::LogindPower(std::string bus_address, std::chrono::milliseconds timeout)
    : bus_address_(std::move(bus_address)), timeout_(timeout) {}

Result<void> LogindPower::power_action(PowerAction action) {
  const bool restart = action == PowerAction::Restart;
  const char* check_method = restart ? "CanReboot" : "CanPowerOff";
  const char* act_method = restart ? "Reboot" : "PowerOff";

  auto connection = connect_to_bus(bus_address_, timeout_);
  if (!connection) return Error(kPrivilegeError, std::move(connection).take_error());

  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) answer =
      call_manager(connection->get(), check_method, nullptr, G_VARIANT_TYPE("(s)"), timeout_, &error);
  if (!answer) {
    return Error(kPrivilegeError, Error(std::string("logind ") + check_method + " call failed", Error(error->message)));
  }
  const gchar* verdict = nullptr;
  g_variant_get(answer, "(&s)", &verdict);
  if (g_strcmp0(verdict, "yes") != 0) {
    return Error(kPrivilegeError, Error(std::string("logind answered ") + check_method + ": " + verdict));
  }

  g_autoptr(GVariant) done =
      call_manager(connection->get(), act_method, g_variant_new("(b)", FALSE), nullptr, timeout_, &error);
  if (!done) return Error(std::string("logind ") + act_method + " failed", Error(error->message));
  return success();
}

}  // namespace quillbox
