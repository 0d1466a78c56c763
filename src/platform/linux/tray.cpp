#include "linux/tray.hpp"

#include "linux/gio_watchdog.hpp"
#include "linux/handles.hpp"

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/assets.hpp"
#include "i18n/language.hpp"
#include "i18n/text_tables.hpp"

namespace quillbox {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIndicatorId = "quillbox";
constexpr const char* kIconName = "quillbox-tray";
constexpr const char* kFallbackIconName = "application-x-executable";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr std::chrono::milliseconds kHostCheckTimeout = 1000ms;

// ---------------------------------------------------------------------------
// Looking for a tray host.

bool status_notifier_watcher_present() {
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  Watchdog watchdog(cancellable, kHostCheckTimeout);
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  // A bus that would have to be launched first has no watcher on it.
  if (!address || g_str_has_prefix(address, "autolaunch:")) return false;
  GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &error));
  if (!connection) return false;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(kHostCheckTimeout.count()), cancellable, &error);
  gboolean has_owner = FALSE;
  if (reply) g_variant_get(reply, "(b)", &has_owner);
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return has_owner != FALSE;
}

bool xembed_tray_manager_present() {
  UniqueDisplay display(XOpenDisplay(nullptr));
  if (!display) return false;
  char name[64];
  std::snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(display.get()));
  const Atom selection = XInternAtom(display.get(), name, True);
  return selection != None && XGetSelectionOwner(display.get(), selection) != None;
}

// ---------------------------------------------------------------------------
// The icon.

// Writes the program icon as a PNG into a folder of the user's runtime
// directory and returns that folder; the indicator names the icon by file
// name (without extension) and the folder as its icon theme path, the form
// every StatusNotifier host and the XEmbed fallback understand.
std::optional<std::string> write_icon_folder() {
  const auto ico = embedded_asset("icon/quillbox.ico");
  if (!ico) return std::nullopt;
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
  if (!loader) return std::nullopt;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(ico->data()), ico->size(), nullptr) != FALSE;
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!decoded) return std::nullopt;
  g_autoptr(GdkPixbuf) pixbuf = nullptr;
  constexpr int kMaxSide = 128;
  if (gdk_pixbuf_get_width(decoded) > kMaxSide || gdk_pixbuf_get_height(decoded) > kMaxSide) {
    pixbuf = gdk_pixbuf_scale_simple(decoded, kMaxSide, kMaxSide, GDK_INTERP_HYPER);
  } else {
    pixbuf = GDK_PIXBUF(g_object_ref(decoded));
  }
  if (!pixbuf) return std::nullopt;

  const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "quillbox" / "tray-icon";
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return std::nullopt;
  const auto target = folder / (std::string(kIconName) + ".png");
  const auto temporary = folder / (std::string(kIconName) + ".png.tmp");
  if (!gdk_pixbuf_save(pixbuf, temporary.c_str(), "png", nullptr, nullptr)) {
    g_unlink(temporary.c_str());
    return std::nullopt;
  }
  if (g_rename(temporary.c_str(), target.c_str()) != 0) {
    g_unlink(temporary.c_str());
    return std::nullopt;
  }
  return folder.string();
}

// ---------------------------------------------------------------------------
// The menu.

constexpr const char* kItemIdKey = "quillbox-tray-id";
constexpr const char* kItemSelectedKey = "quillbox-tray-selected";
constexpr const char* kMenuStateKey = "quillbox-tray-menu";

struct MenuState {
  std::function<void(int)> chosen;
  bool moving_marks = false;  // marks set by the menu itself are no choice
};

int item_id(GtkWidget* item) { return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kItemIdKey)); }

void on_item_activated(GtkMenuItem* item, gpointer data) {
  auto* state = static_cast<MenuState*>(data);
  if (state->moving_marks) return;
  if (GTK_IS_RADIO_MENU_ITEM(item)) {
    // Choosing an item of a radio group also activates the item that loses
    // the mark; only the chosen one (now active) is a choice. The mark goes
    // back to the stored choice until the menu is rebuilt.
    if (!gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item))) return;
    state->moving_marks = true;
    for (GSList* member = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(item)); member; member = member->next) {
      if (g_object_get_data(G_OBJECT(member->data), kItemSelectedKey)) {
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(member->data), TRUE);
      }
    }
    state->moving_marks = false;
  }
  state->chosen(item_id(GTK_WIDGET(item)));
}

GtkWidget* build_menu_shell(const std::vector<TrayMenuItem>& items, MenuState* state) {
  GtkWidget* menu = gtk_menu_new();
  std::vector<GtkWidget*> choices;
  GSList* group = nullptr;        // of the radio items in a row
  GtkWidget* selected = nullptr;  // of that group
  auto end_group = [&] {
    if (!group) return;
    if (!selected) {
      // GTK keeps one item of a group active: a hidden one holds the mark.
      GtkWidget* none = gtk_radio_menu_item_new(group);
      gtk_widget_set_no_show_all(none, TRUE);
      g_object_set_data(G_OBJECT(none), kItemSelectedKey, GINT_TO_POINTER(1));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), none);
      selected = none;
    }
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(selected), TRUE);
    group = nullptr;
    selected = nullptr;
  };
  for (const auto& entry : items) {
    if (entry.kind != TrayMenuItem::Kind::Radio) end_group();
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case TrayMenuItem::Kind::Separator: item = gtk_separator_menu_item_new(); break;
      case TrayMenuItem::Kind::Submenu:
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu_shell(entry.children, state));
        break;
      case TrayMenuItem::Kind::Radio:
        item = gtk_radio_menu_item_new_with_label(group, entry.label.c_str());
        group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(item));
        if (entry.selected) {
          selected = item;
          g_object_set_data(G_OBJECT(item), kItemSelectedKey, GINT_TO_POINTER(1));
        }
        break;
      case TrayMenuItem::Kind::Command: item = gtk_menu_item_new_with_label(entry.label.c_str()); break;
    }
    if (entry.id != 0) {
      g_object_set_data(G_OBJECT(item), kItemIdKey, GINT_TO_POINTER(entry.id));
      choices.push_back(item);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  end_group();
  // Connected once the marks are set: setting them activates items too.
  for (GtkWidget* item : choices) g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), state);
  return menu;
}

GtkWidget* find_item(GtkWidget* menu, int id) {
  g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child; child = child->next) {
    if (item_id(GTK_WIDGET(child->data)) == id) return GTK_WIDGET(child->data);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The indicator.
//
// libayatana-appindicator exports the item and its menu to a StatusNotifier
// host, and falls back to an XEmbed icon without one. Its own XEmbed icon
// and its item open the menu on a left click; here a left click, a double
// click and a middle click show the main window, and the menu opens on a
// right click, on both paths.

constexpr const char* kOwnerKey = "quillbox-tray-owner";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

GtkStatusIcon* fallback_icon(AppIndicator* indicator);
void unfallback_icon(AppIndicator* indicator, GtkStatusIcon* icon);

// An AppIndicator whose XEmbed icon is ours.
GType quillbox_indicator_get_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "QuillboxIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
        indicator_class->fallback = fallback_icon;
        indicator_class->unfallback = unfallback_icon;
      },
      sizeof(AppIndicator), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// The process's session bus connection, the one the library uses; none
// when the bus would have to be launched first.
GDBusConnection* session_bus() {
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  Watchdog watchdog(cancellable, kHostCheckTimeout);
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, nullptr);
  if (!address || g_str_has_prefix(address, "autolaunch:")) return nullptr;
  return g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, nullptr);
}

// A host calls Activate on a left click. The library exports no such
// method, so the call is answered here, on the bus connection's own thread,
// before the library sees it.
struct ActivateFilter {
  TrayCommandChannel::Sender commands;

  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0) {
      return message;
    }
    static_cast<ActivateFilter*>(data)->commands.send(tray_command::ShowMainWindow{});
    GObjectPtr<GDBusMessage> reply(g_dbus_message_new_method_reply(message));
    g_dbus_connection_send_message(connection, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(message);
    return nullptr;
  }
};

class IndicatorTray final : public TrayControl {
 public:
  IndicatorTray(TrayCommandChannel::Sender commands, const std::string& tip, const std::string& language_setting,
                const std::string& language_code)
      : commands_(std::move(commands)), tip_(tray_tip_text(tip)) {
    shared_.set(language_setting, language_code);
    if (GObjectPtr<GDBusConnection> bus(session_bus()); bus) {
      filter_id_ = g_dbus_connection_add_filter(bus.get(), ActivateFilter::filter, new ActivateFilter{commands_},
                                                [](gpointer data) { delete static_cast<ActivateFilter*>(data); });
      bus_ = std::move(bus);
    }
    const auto icon_folder = write_icon_folder();
    if (icon_folder) icon_file_ = *icon_folder + "/" + kIconName + ".png";
    indicator_.reset(
        APP_INDICATOR(g_object_new(quillbox_indicator_get_type(), "id", kIndicatorId, "category", "ApplicationStatus",
                                   "icon-name", icon_folder ? kIconName : kFallbackIconName, nullptr)));
    if (icon_folder) app_indicator_set_icon_theme_path(indicator_.get(), icon_folder->c_str());
    g_object_set_data(G_OBJECT(indicator_.get()), kOwnerKey, this);
    app_indicator_set_title(indicator_.get(), tip_.c_str());
    rebuild_menu();
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  }

  ~IndicatorTray() override { remove(); }
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  void update(const std::string& language_setting, const std::string& language_code, const std::string& tip) override {
    shared_.set(language_setting, language_code);
    if (!indicator_) return;
    rebuild_menu();
    tip_ = tray_tip_text(tip);
    app_indicator_set_title(indicator_.get(), tip_.c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon_) gtk_status_icon_set_tooltip_text(status_icon_, tip_.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void remove() override {
    if (indicator_) {
      // The library may keep the indicator a little longer (calls on the
      // bus in flight); nothing of it may reach this object any more.
      g_object_set_data(G_OBJECT(indicator_.get()), kOwnerKey, nullptr);
      if (status_icon_) {
        g_signal_handlers_disconnect_by_data(status_icon_, this);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(status_icon_, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        status_icon_ = nullptr;
      }
      app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
      indicator_.reset();  // unregisters the item from the bus
    }
    if (bus_) {
      g_dbus_connection_remove_filter(bus_.get(), filter_id_);
      bus_.reset();
    }
    drop_menu();
  }

  // The XEmbed icon, made when no StatusNotifier host takes the item. (Its
  // window's class is the program's; naming the icon would make it again.)
  GtkStatusIcon* make_status_icon() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = icon_file_.empty() ? gtk_status_icon_new_from_icon_name(kFallbackIconName)
                                             : gtk_status_icon_new_from_file(icon_file_.c_str());
    gtk_status_icon_set_title(icon, tip_.c_str());
    gtk_status_icon_set_tooltip_text(icon, tip_.c_str());
    g_signal_connect(icon, "activate", G_CALLBACK(&IndicatorTray::on_icon_activate), this);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(&IndicatorTray::on_icon_popup_menu), this);
    g_signal_connect(icon, "button-press-event", G_CALLBACK(&IndicatorTray::on_icon_button_press), this);
    gtk_status_icon_set_visible(icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    status_icon_ = icon;
    return icon;
  }

  // A StatusNotifier host took the item over.
  void drop_status_icon(GtkStatusIcon* icon) {
    if (icon == status_icon_) status_icon_ = nullptr;
    g_signal_handlers_disconnect_by_data(icon, this);
  }

 private:
  void rebuild_menu() {
    const auto [setting, code] = shared_.get();
    GtkWidget* menu = build_gtk_tray_menu(build_tray_menu(setting, code), [this](int id) {
      if (auto command = tray_command_for(id)) commands_.send(std::move(*command));
    });
    g_object_ref_sink(menu);
    gtk_widget_show_all(menu);
    // The middle-click target must belong to the indicator's current menu;
    // the library checks that when the menu changes, so the old target is
    // let go first.
    app_indicator_set_secondary_activate_target(indicator_.get(), nullptr);
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu));
    if (GtkWidget* show_item = find_item(menu, kTrayShowWindowId)) {
      app_indicator_set_secondary_activate_target(indicator_.get(), show_item);
    }
    drop_menu();
    menu_.reset(menu);
  }

  void drop_menu() {
    if (!menu_) return;
    gtk_widget_destroy(menu_.get());
    menu_.reset();
  }

  void show_main_window() { commands_.send(tray_command::ShowMainWindow{}); }

  static void on_icon_activate(GtkStatusIcon*, gpointer data) { static_cast<IndicatorTray*>(data)->show_main_window(); }

  static void on_icon_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    if (!self->menu_) return;
    g_autoptr(GdkEvent) trigger = gtk_get_current_event();
    gtk_menu_popup_at_pointer(GTK_MENU(self->menu_.get()), trigger);
  }

  // Each left press is an "activate" (a double click is two of them); the
  // middle button is none.
  static gboolean on_icon_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    if (event->button != GDK_BUTTON_MIDDLE || event->type != GDK_BUTTON_PRESS) return FALSE;
    static_cast<IndicatorTray*>(data)->show_main_window();
    return TRUE;
  }

  TrayCommandChannel::Sender commands_;
  TrayShared shared_;
  std::string tip_;
  std::string icon_file_;
  GObjectPtr<GDBusConnection> bus_;
  guint filter_id_ = 0;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;            // our own reference
  GtkStatusIcon* status_icon_ = nullptr;  // the library's, while it shows one of ours
};

GtkStatusIcon* fallback_icon(AppIndicator* indicator) {
  auto* owner = static_cast<IndicatorTray*>(g_object_get_data(G_OBJECT(indicator), kOwnerKey));
  return owner ? owner->make_status_icon() : nullptr;
}

// Also when the indicator goes: the owner has let go of the icon by then.
void unfallback_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (auto* owner = static_cast<IndicatorTray*>(g_object_get_data(G_OBJECT(indicator), kOwnerKey))) {
    owner->drop_status_icon(icon);
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(icon);
}

}  // namespace

GtkWidget* build_gtk_tray_menu(const std::vector<TrayMenuItem>& items, std::function<void(int id)> chosen) {
  auto* state = new MenuState{std::move(chosen)};
  GtkWidget* menu = build_menu_shell(items, state);
  g_object_set_data_full(G_OBJECT(menu), kMenuStateKey, state,
                         [](gpointer data) { delete static_cast<MenuState*>(data); });
  return menu;
}

bool tray_host_available() { return xembed_tray_manager_present() || status_notifier_watcher_present(); }

Result<std::unique_ptr<TrayControl>> start_tray(TrayCommandChannel::Sender commands, const std::string& tip,
                                                const std::string& language_setting, const std::string& language_code) {
  if (!tray_host_available()) return Error("no tray host is running");
  if (!gdk_display_get_default()) return Error("GTK has no display for the tray icon");
  return std::unique_ptr<TrayControl>(
      std::make_unique<IndicatorTray>(std::move(commands), tip, language_setting, language_code));
}

}  // namespace quillbox
