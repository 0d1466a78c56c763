#include "linux/gtk_windows.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <utility>

#include "core/assets.hpp"
#include "platform/page_bridge.hpp"

namespace quillbox {

namespace {

// Defines the page bridge for the page before any of its own scripts run.
// The handler is captured at once so that the page cannot detach it by
// replacing window.webkit.
std::string bridge_script() {
  const std::string object(kPageBridgeObject);
  return "(function () {\n"
         "  var handler = window.webkit.messageHandlers." +
         std::string(kIpcHandlerName) +
         ";\n"
         "  window." +
         object +
         " = Object.freeze({\n"
         "    " +
         std::string(kPageBridgeSend) +
         ": function (text) { handler.postMessage(String(text)); }\n"
         "  });\n"
         "})();\n";
}

const std::string kSignalName = "script-message-received::" + std::string(kIpcHandlerName);

}  // namespace

struct GtkWindowFactory::Shared {
  WindowEventSink* sink = nullptr;
  WebKitWebContext* context = nullptr;
  // The first view made; later views share its web process, which saves a
  // whole WebKit process (well over 100 MB) per window. Cleared by GObject
  // when that view goes away.
  WebKitWebView* first_view = nullptr;
  GdkPixbuf* icon = nullptr;
  bool icon_tried = false;
  std::optional<std::string> sandbox_failure;

  ~Shared() {
    if (first_view) g_object_remove_weak_pointer(G_OBJECT(first_view), reinterpret_cast<gpointer*>(&first_view));
    if (icon) g_object_unref(icon);
    if (context) g_object_unref(context);
  }

  // The program icon decoded from the embedded ICO, once; null when it
  // cannot be decoded.
  GdkPixbuf* program_icon() {
    if (icon_tried) return icon;
    icon_tried = true;
    const auto data = embedded_asset("icon/quillbox.ico");
    if (!data || data->empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data->data()), data->size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    if (written && closed) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icon = GDK_PIXBUF(g_object_ref(pixbuf));
    }
    g_object_unref(loader);
    return icon;
  }
};

namespace {

int to_int(double value) {
  if (!std::isfinite(value)) return 0;
  if (value > G_MAXSHORT) return G_MAXSHORT;
  if (value < 0) return 0;
  return static_cast<int>(std::lround(value));
}

// Texts posted by one page, waiting for the idle callback that hands them
// to the sink one by one, in order.
struct PageMessageQueue {
  WindowEventSink* sink = nullptr;
  WindowKind kind = WindowKind::Main;
  std::deque<std::string> texts;
  guint source = 0;
  bool closed = false;

  void close() {
    closed = true;
    texts.clear();
    if (source != 0) g_source_remove(source);
    source = 0;
  }
};

gboolean deliver_page_message(gpointer data) {
  const auto queue = static_cast<std::weak_ptr<PageMessageQueue>*>(data)->lock();
  if (!queue || queue->closed || queue->texts.empty()) {
    if (queue) queue->source = 0;
    return G_SOURCE_REMOVE;
  }
  std::string text = std::move(queue->texts.front());
  queue->texts.pop_front();
  const bool more = !queue->texts.empty();
  if (!more) queue->source = 0;
  // The sink may delete the window (and close the queue) or run a nested
  // main loop; `queue` stays valid through the local reference.
  queue->sink->on_page_message(queue->kind, std::move(text));
  return more && !queue->closed ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void delete_queue_reference(gpointer data) { delete static_cast<std::weak_ptr<PageMessageQueue>*>(data); }

class GtkWebWindow final : public WebWindow {
 public:
  GtkWebWindow(std::shared_ptr<GtkWindowFactory::Shared> shared, WindowKind kind, GtkWidget* window,
               WebKitWebView* view, WebKitUserContentManager* content, std::string html)
      : shared_(std::move(shared)),
        kind_(kind),
        window_(window),
        view_(view),
        content_(content),
        html_(std::move(html)),
        alive_(std::make_shared<bool>(true)),
        queue_(std::make_shared<PageMessageQueue>()) {
    queue_->sink = shared_->sink;
    queue_->kind = kind;
    g_signal_connect(content_, kSignalName.c_str(), G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content_, kIpcHandlerName);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  }

  ~GtkWebWindow() override {
    *alive_ = false;
    queue_->close();
    cancel_reload();
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (content_) {
      g_signal_handlers_disconnect_by_data(content_, this);
      webkit_user_content_manager_unregister_script_message_handler(content_, kIpcHandlerName);
      g_object_unref(content_);
    }
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
  }

  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  void load_page() {
    if (view_) webkit_web_view_load_html(view_, html_.c_str(), nullptr);
  }

  // The size and position the window was asked for, so that the first
  // configure event reports only what differs from them.
  void expect_geometry(int width, int height, std::optional<std::pair<int, int>> position) {
    last_size_ = std::make_pair(width, height);
    last_position_ = position;
  }

  void evaluate_script(const std::string& script) override {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void set_title(const std::string& title) override {
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }

  void show() override {
    if (!window_) return;
    GtkWindow* window = GTK_WINDOW(window_);
    const gboolean focus_on_map = gtk_window_get_focus_on_map(window);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_widget_show_all(window_);
    gtk_window_set_focus_on_map(window, focus_on_map);
  }

  void present() override {
    if (!window_) return;
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_deiconify(window);
    gtk_widget_show_all(window_);
    guint32 timestamp = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
    // Outside any user event (another instance asked for the window), the
    // server's current time lets the window manager accept the activation.
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (timestamp == GDK_CURRENT_TIME && gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
      timestamp = gdk_x11_get_server_time(gdk_window);
    }
#endif
    gtk_window_present_with_time(window, timestamp);
  }

  void hide() override {
    if (window_) gtk_widget_hide(window_);
  }

  bool is_visible() const override { return window_ && gtk_widget_get_visible(window_); }

  bool is_minimized() const override { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; }

  bool is_normal() const override {
    return (state_ & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
  }

  // GTK's own size is in the logical units the window was made with.
  ClientSize client_size() const override {
    if (!window_) return {};
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return {static_cast<double>(width), static_cast<double>(height)};
  }

  WindowPosition outer_position() const override {
    if (!window_) return {};
    const int scale = gtk_widget_get_scale_factor(window_);
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window && gtk_widget_get_mapped(window_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk_window, &frame);
      return {frame.x * scale, frame.y * scale};
    }
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return {x * scale, y * scale};
  }

  void begin_move_drag() override {
    if (!window_ || !gtk_widget_get_mapped(window_)) return;
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!gdk_window || !pointer) return;
    // The page's message arrives after its press event was handled, so the
    // button and the place are read from the pointer as it is now.
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
    int button = 0;
    if (mask & GDK_BUTTON1_MASK)
      button = 1;
    else if (mask & GDK_BUTTON2_MASK)
      button = 2;
    else if (mask & GDK_BUTTON3_MASK)
      button = 3;
    // Released already: a move now would hang on the pointer with no button to end it.
    if (button == 0) return;
    int root_x = 0;
    int root_y = 0;
    gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), button, root_x, root_y, gtk_get_current_event_time());
  }

 private:
  // Hands the events to the sink, stopping when one of them led to this
  // object being deleted.
  void emit(std::initializer_list<WindowEventKind> events) {
    const auto alive = alive_;
    WindowEventSink* sink = shared_->sink;
    const WindowKind kind = kind_;
    for (const WindowEventKind event : events) {
      if (!*alive) return;
      sink->on_window_event(kind, event);
    }
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    auto& queue = self->queue_;
    if (queue->closed) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* text = value ? jsc_value_to_string(value) : nullptr;
    queue->texts.emplace_back(text ? text : "");
    g_free(text);
    if (queue->source == 0) {
      queue->source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, deliver_page_message,
                                      new std::weak_ptr<PageMessageQueue>(queue), delete_queue_reference);
    }
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    const auto position = std::make_pair(static_cast<int>(event->x), static_cast<int>(event->y));
    const auto size = std::make_pair(event->width, event->height);
    const bool moved = self->last_position_ != position;
    const bool resized = self->last_size_ != size;
    self->last_position_ = position;
    self->last_size_ = size;
    if (moved && resized) {
      self->emit({WindowEventKind::Moved, WindowEventKind::Resized});
    } else if (moved) {
      self->emit({WindowEventKind::Moved});
    } else if (resized) {
      self->emit({WindowEventKind::Resized});
    }
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkWebWindow*>(data)->emit({WindowEventKind::CloseRequested});
    return TRUE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    static_cast<GtkWebWindow*>(data)->emit({WindowEventKind::FocusGained});
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<GtkWebWindow*>(data)->state_ = event->new_window_state;
    return FALSE;
  }

  // Only reached when someone else destroyed the window: the destructor
  // disconnects this handler before destroying it.
  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    g_signal_handlers_disconnect_by_data(widget, self);
    if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, self);
    self->cancel_reload();
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->queue_->close();
    self->emit({WindowEventKind::Destroyed});
  }

  // The view stays grey until something loads a page into it; the next load
  // starts a new web process. A page that takes its process down at once
  // would otherwise be loaded again and again as fast as it fails.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (self->reload_source_ != 0) return;
    const auto now = std::chrono::steady_clock::now();
    const bool recent = self->last_termination_ && now - *self->last_termination_ < kReloadPause;
    self->last_termination_ = now;
    if (recent) {
      self->reload_source_ = g_timeout_add_seconds(kReloadPause.count(), reload_page, self);
    } else {
      self->reload_source_ = g_idle_add(reload_page, self);
    }
  }

  static gboolean reload_page(gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->reload_source_ = 0;
    self->load_page();
    self->emit({WindowEventKind::PageReloaded});
    return G_SOURCE_REMOVE;
  }

  void cancel_reload() {
    if (reload_source_ != 0) g_source_remove(reload_source_);
    reload_source_ = 0;
  }

  static constexpr std::chrono::seconds kReloadPause{10};

  std::shared_ptr<GtkWindowFactory::Shared> shared_;
  WindowKind kind_;
  GtkWidget* window_;
  WebKitWebView* view_;
  WebKitUserContentManager* content_;
  std::string html_;
  guint reload_source_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_termination_;
  std::shared_ptr<bool> alive_;
  std::shared_ptr<PageMessageQueue> queue_;
  GdkWindowState state_ = static_cast<GdkWindowState>(0);
  std::optional<std::pair<int, int>> last_position_;
  std::optional<std::pair<int, int>> last_size_;
};

// "*.png" matching any letter case: "*.[pP][nN][gG]".
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  return pattern;
}

}  // namespace

GtkWindowFactory::GtkWindowFactory(WindowEventSink& sink, const std::filesystem::path& data_dir,
                                   const std::filesystem::path& cache_dir, const WebSandboxTools& sandbox)
    : shared_(std::make_shared<Shared>()) {
  shared_->sink = &sink;
  // Frames through DMA-BUF cost a whole window of work each where GL is
  // drawn in software (Xvfb, virtual machines, remote desktops); these
  // pages change a few small regions, which the shared-memory path paints
  // alone. A value the user set is kept.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  const std::string data = (data_dir / "data").string();
  const std::string cache = (cache_dir.empty() ? data_dir / "cache" : cache_dir).string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  if (manager) {
    shared_->context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // The pages are local documents: no page cache or large memory caches.
    webkit_web_context_set_cache_model(shared_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (auto usable = probe_web_sandbox(sandbox); usable) {
      webkit_web_context_set_sandbox_enabled(shared_->context, TRUE);
    } else {
      shared_->sandbox_failure = usable.error().full_text();
    }
  }
}

GtkWindowFactory::~GtkWindowFactory() = default;

Result<std::unique_ptr<WebWindow>> GtkWindowFactory::create(const WindowParams& params) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!widget) return Error(params.window_error);
  GtkWindow* window = GTK_WINDOW(widget);
  // present() asks the X server for its time, which needs property events.
  gtk_widget_add_events(widget, GDK_PROPERTY_CHANGE_MASK);
  gtk_window_set_title(window, params.title.c_str());
  if (GdkPixbuf* icon = shared_->program_icon()) gtk_window_set_icon(window, icon);

  const int width = std::max(1, to_int(params.width));
  const int height = std::max(1, to_int(params.height));
  gtk_window_set_default_size(window, width, height);
  GdkGeometry geometry{};
  int hints = GDK_HINT_MIN_SIZE;
  geometry.min_width = to_int(params.min_width);
  geometry.min_height = to_int(params.min_height);
  if (params.max_width || params.max_height) {
    geometry.max_width = params.max_width ? std::max(to_int(*params.max_width), geometry.min_width) : G_MAXSHORT;
    geometry.max_height = params.max_height ? std::max(to_int(*params.max_height), geometry.min_height) : G_MAXSHORT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(window, params.resizable);
  gtk_window_set_decorated(window, params.decorated);
  gtk_window_set_keep_above(window, params.always_on_top);

  std::optional<std::pair<int, int>> position;
  if (params.position) {
    // Screen pixels to GDK's logical coordinates.
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    position = std::make_pair(params.position->x / scale, params.position->y / scale);
    gtk_window_move(window, position->first, position->second);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* view = nullptr;
  if (shared_->first_view) {
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", shared_->first_view, "user-content-manager",
                                   content, nullptr));
  } else if (shared_->context) {
    view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_->context, "user-content-manager", content, nullptr));
    if (view) {
      shared_->first_view = WEBKIT_WEB_VIEW(view);
      g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&shared_->first_view));
    }
  }
  if (!view) {
    g_object_unref(content);
    gtk_widget_destroy(widget);
    return Error(params.webview_error);
  }
  gtk_container_add(GTK_CONTAINER(widget), view);

  auto result = std::make_unique<GtkWebWindow>(shared_, params.kind, widget, WEBKIT_WEB_VIEW(view), content,
                                               std::string(params.html));
  result->expect_geometry(width, height, position);
  result->load_page();

  if (params.visible) {
    gtk_widget_show_all(widget);
  } else {
    gtk_widget_show(view);
    gtk_widget_realize(widget);
  }
  return std::unique_ptr<WebWindow>(std::move(result));
}

std::vector<ScreenRect> GtkWindowFactory::monitors() const {
  std::vector<ScreenRect> result;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return result;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    result.push_back({area.x * scale, area.y * scale, area.width * scale, area.height * scale});
  }
  return result;
}

std::string GtkWindowFactory::runtime_version() const {
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
         "." + std::to_string(webkit_get_micro_version());
}

std::optional<std::string> GtkWindowFactory::sandbox_failure() const { return shared_->sandbox_failure; }

namespace {

// The process at the other end of a local socket; none for another kind.
std::optional<pid_t> socket_peer(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) return std::nullopt;
  return peer.pid;
}

// The display's socket file leads to the X server this program talks to
// (`server`, over whatever socket Xlib chose): ":0", ":0.1" and "unix:0"
// name /tmp/.X11-unix/X0; a host before the colon is reached over the
// network. A file left by another server (several servers in separate
// network namespaces may each call themselves :0) would not do either.
Result<void> x11_socket_reachable(const std::string& display, const std::filesystem::path& sockets,
                                  std::optional<pid_t> server) {
  const auto colon = display.rfind(':');
  const std::string host = colon == std::string::npos ? display : display.substr(0, colon);
  if (colon == std::string::npos || (!host.empty() && host != "unix") || !server) {
    return Error("the X display " + display + " is reached over the network, which the sandbox closes");
  }
  const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
  const auto path = (sockets / ("X" + number)).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (number.empty() || path.size() >= sizeof address.sun_path) {
    return Error("the X display " + display + " is unknown");
  }
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const auto listener = connected ? socket_peer(fd) : std::nullopt;
  if (fd >= 0) ::close(fd);
  if (!connected) {
    return Error("the X display " + display + " has no socket at " + path + ", the only way in from the sandbox");
  }
  if (listener != server) {
    return Error("the socket at " + path + " belongs to another X server than the display " + display);
  }
  return success();
}

}  // namespace

Result<void> probe_web_sandbox(const WebSandboxTools& tools) {
  // WebKitGTK's own way out, which it honours whatever the program asks.
  const char* dangerous = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  if (dangerous && *dangerous) return Error("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set");
  for (const auto& tool : {tools.bubblewrap, tools.dbus_proxy}) {
    if (::access(tool.c_str(), X_OK) != 0) return Error(tool.string() + " is not installed");
  }
#ifdef GDK_WINDOWING_X11
  if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display)) {
    const auto server = socket_peer(ConnectionNumber(GDK_DISPLAY_XDISPLAY(display)));
    if (auto reachable = x11_socket_reachable(gdk_display_get_name(display), tools.x11_sockets, server); !reachable) {
      return reachable;
    }
  }
#endif
  // The namespaces WebKitGTK asks bubblewrap for.
  const std::string bubblewrap = tools.bubblewrap.string();
  const char* argv[] = {bubblewrap.c_str(), "--ro-bind",         "/",    "/",    "--dev", "/dev", "--proc", "/proc",
                        "--unshare-all",    "--die-with-parent", "true", nullptr};
  gchar* errors = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gboolean spawned = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                                        nullptr, nullptr, nullptr, &errors, &status, &error);
  Result<void> result = success();
  if (!spawned) {
    result = Error(bubblewrap + " did not start: " + (error ? error->message : "unknown error"));
  } else if (!g_spawn_check_wait_status(status, nullptr)) {
    // bubblewrap says why on its first line.
    std::string said = errors ? errors : "";
    said = said.substr(0, said.find('\n'));
    if (said.empty()) said = "exit status " + std::to_string(status);
    result = Error(bubblewrap + " cannot make the sandbox here: " + said);
  }
  if (error) g_error_free(error);
  g_free(errors);
  return result;
}

std::optional<std::filesystem::path> pick_file_native(const std::string& title, const std::string& filter_name,
                                                      const std::vector<std::string>& extensions) {
  // Without a title the toolkit shows the program's name.
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, filter_name.c_str());
  for (const auto& extension : extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);
  gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(native), filter);

  std::optional<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(native);
  return chosen;
}

bool init_gtk_for_dialog() { return gdk_display_get_default() != nullptr || gtk_init_check(nullptr, nullptr); }

void show_error_dialog(const std::string& title, const std::string& body) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace quillbox
