/*
 * Runs a real dbus-daemon for a test and puts fake services on it. Starting writes a configuration
 * into the bus's own folder, spawns the daemon and waits for the address it prints on standard
 * output, which is what clients connect to. The object owns the process: destroying it kills and
 * reaps the daemon. A fake service then exports its object over a connection the caller supplies.
 */
#pragma once

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace quillbox::testing {

// A dbus-daemon of its own, listening on a socket in a temporary folder,
// with no service activation. Killed when the test process dies.
class PrivateBus {
 public:
  static bool installed() {
    g_autofree gchar* path = g_find_program_in_path("dbus-daemon");
    return path != nullptr;
  }

  // Returns null on failure and writes the reason to `why`, which must not be null; on success
  // `why` is left untouched. The early returns need no cleanup of their own, because dropping
  // `bus` runs the destructor.
  static std::unique_ptr<PrivateBus> start(std::string* why) {
    std::unique_ptr<PrivateBus> bus(new PrivateBus());
    const auto config = bus->dir_ / "bus.conf";
    write_text(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path=" +
                   (bus->dir_ / "bus").string() +
                   "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n");
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    const auto log = bus->dir_ / "bus.log";  // its complaints, shown only when it fails to start
    g_subprocess_launcher_set_stderr_file_path(launcher, log.c_str());
    // Runs in the child between fork and exec, and the setting survives the exec. The kernel sends
    // the signal when the thread that spawned the child ends, so call start from a thread that
    // outlives the bus.
    g_subprocess_launcher_set_child_setup(
        launcher, [](gpointer) { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
    g_autoptr(GError) error = nullptr;
    const std::string config_arg = "--config-file=" + config.string();
    bus->process_ = g_subprocess_launcher_spawn(launcher, &error, "dbus-daemon", config_arg.c_str(), "--nofork",
                                                "--nopidfile", "--nosyslog", "--print-address=1", nullptr);
    if (!bus->process_) {
      *why = std::string("cannot start dbus-daemon: ") + error->message;
      return nullptr;
    }
    auto address = bus->read_address(std::chrono::seconds(5));
    if (!address) {
      *why = "dbus-daemon did not print its address: " + read_text(log);
      return nullptr;
    }
    bus->address_ = *address;
    return bus;
  }

  ~PrivateBus() {
    if (!process_) return;
    resume();
    g_subprocess_force_exit(process_);
    // Reaps the child, so the daemon is gone before dir_, which is destroyed after this body.
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }

  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Freezes the daemon: it still accepts connections (the kernel queues
  // them) but never answers.
  void pause() { ::kill(pid(), SIGSTOP); }
  // Continuing a process that is not stopped changes nothing, so the destructor can call this
  // whether or not the bus was paused.
  void resume() { ::kill(pid(), SIGCONT); }

 private:
  PrivateBus() = default;

  pid_t pid() const { return static_cast<pid_t>(std::stoi(g_subprocess_get_identifier(process_))); }

  // Collects output until a newline arrives, since one read may hold only part of the line. The
  // timeout covers the whole loop: with 5 s, a first piece after 2 s leaves 3 s for the rest.
  std::optional<std::string> read_address(std::chrono::milliseconds timeout) {
    const int fd = g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(g_subprocess_get_stdout_pipe(process_)));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (text.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[512];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      // Zero means the pipe's writing end is closed, as when the daemon has exited, so no address
      // can follow.
      if (n <= 0) return std::nullopt;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

  TempDir dir_;
  GSubprocess* process_ = nullptr;
  std::string address_;
};

// What a fake service on a private bus does once connected: exports the
// first interface of `introspection_xml` at `path` and takes `name`.
// Returns the registration id (0 when either step failed; `error` then
// says why, unless the name was simply taken).
inline guint export_and_own(GDBusConnection* connection, const char* introspection_xml, const char* path,
                            const GDBusInterfaceVTable* vtable, gpointer user_data, const char* name, GError** error) {
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(introspection_xml, error);
  if (!node) return 0;
  // Registered before the name is requested, so a client that sees the name appear finds the
  // object already there. No free function is passed, so `user_data` must stay valid while the
  // registration lasts.
  const guint registration =
      g_dbus_connection_register_object(connection, path, node->interfaces[0], vtable, user_data, nullptr, error);
  if (!registration) return 0;
  g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
  // Stays 0 when the call fails, so an error and a refused name both take the branch below.
  guint32 ownership = 0;
  if (owned) g_variant_get(owned, "(u)", &ownership);
  if (ownership != 1) {  // not the primary owner
    g_dbus_connection_unregister_object(connection, registration);
    return 0;
  }
  return registration;
}

}  // namespace quillbox::testing
