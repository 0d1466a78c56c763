/*
 * Collects X errors per thread in nested traps, with t_trap pointing at the innermost, while one
 * pair of process-wide Xlib handlers serves them all. The first live trap installs that pair and
 * the last one to go puts the earlier handlers back. Xlib reports an error only when it reads it
 * from the connection, so a caller needs XSync before it checks a trap or lets it go.
 */
#include "linux/x11_error_trap.hpp"

#include <atomic>
#include <mutex>

namespace quillbox {
namespace {

thread_local X11ErrorTrap* t_trap = nullptr;
thread_local bool t_forwarding = false;  // breaks a chain of handlers that leads back here
// Keeps the user count and the handler swap it decides in step; the handlers read the saved
// pointers without this lock, hence the atomics.
std::mutex g_handler_mutex;
int g_handler_users = 0;
std::atomic<XErrorHandler> g_previous_handler{nullptr};
std::atomic<XIOErrorHandler> g_previous_io_handler{nullptr};

void keep_process_alive(Display*, void*) {}

}  // namespace

int X11ErrorTrap::on_error(Display* display, XErrorEvent* event) {
  if (t_trap && t_trap->display_ == display) {
    t_trap->errors_.push_back(*event);
    return 0;
  }
  XErrorHandler previous = g_previous_handler.load();
  if (t_forwarding || !previous) return 0;
  t_forwarding = true;
  const int result = previous(display, event);
  t_forwarding = false;
  return result;
}

int X11ErrorTrap::on_io_error(Display* display) {
  if (t_trap && t_trap->display_ == display) {
    t_trap->connection_lost_ = true;
    return 0;  // survive_connection_loss keeps the process alive
  }
  XIOErrorHandler previous = g_previous_io_handler.load();
  if (t_forwarding || !previous) return 0;
  t_forwarding = true;
  const int result = previous(display);
  t_forwarding = false;
  return result;
}

void survive_connection_loss(Display* display) { XSetIOErrorExitHandler(display, keep_process_alive, nullptr); }

// The enclosing trap is kept in outer_, so traps must end in reverse order, on the thread that
// made them.
X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display), outer_(t_trap) {
  {
    std::lock_guard lock(g_handler_mutex);
    if (g_handler_users++ == 0) {
      g_previous_handler = XSetErrorHandler(on_error);
      g_previous_io_handler = XSetIOErrorHandler(on_io_error);
    }
  }
  t_trap = this;
}

X11ErrorTrap::~X11ErrorTrap() {
  t_trap = outer_;
  std::lock_guard lock(g_handler_mutex);
  if (--g_handler_users == 0) {
    // Put the previous handlers back unless someone replaced ours meanwhile.
    XErrorHandler current = XSetErrorHandler(g_previous_handler.load());
    // Setting a handler returns the one it displaced, which shows whether ours was still
    // installed.
    if (current != on_error) XSetErrorHandler(current);
    XIOErrorHandler current_io = XSetIOErrorHandler(g_previous_io_handler.load());
    if (current_io != on_io_error) XSetIOErrorHandler(current_io);
  }
}

std::string describe_x_error(const XErrorEvent& error) {
  static constexpr const char* kNames[] = {nullptr,     "BadRequest", "BadValue",         "BadWindow", "BadPixmap",
                                           "BadAtom",   "BadCursor",  "BadFont",          "BadMatch",  "BadDrawable",
                                           "BadAccess", "BadAlloc",   "BadColor",         "BadGC",     "BadIDChoice",
                                           "BadName",   "BadLength",  "BadImplementation"};
  // Entry 0 is null and the table ends at 17: code 3 gives "BadWindow", code 130 gives "error
  // 130".
  std::string name = error.error_code > 0 && error.error_code <= 17 ? kNames[error.error_code]
                                                                    : "error " + std::to_string(error.error_code);
  return name + " (request " + std::to_string(error.request_code) + "." + std::to_string(error.minor_code) + ")";
}

}  // namespace quillbox
