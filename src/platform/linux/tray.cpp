#include "linux/tray.hpp"

#include "linux/gio_watchdog.hpp"
#include "linux/handles.hpp"

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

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
// The indicator.

constexpr const char* kItemIdKey = "quillbox-tray-id";
constexpr const char* kItemCheckedKey = "quillbox-tray-checked";

class IndicatorTray final : public TrayControl {
 public:
  IndicatorTray(TrayCommandChannel::Sender commands, const std::string& tip, const std::string& language_setting,
                const std::string& language_code)
      : commands_(std::move(commands)) {
    shared_.set(language_setting, language_code);
    const auto icon_folder = write_icon_folder();
    indicator_ = icon_folder
                     ? app_indicator_new_with_path(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                   icon_folder->c_str())
                     : app_indicator_new(kIndicatorId, kFallbackIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, tray_tip_text(tip).c_str());
    rebuild_menu();
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~IndicatorTray() override { remove(); }
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  void update(const std::string& language_setting, const std::string& language_code, const std::string& tip) override {
    shared_.set(language_setting, language_code);
    if (!indicator_) return;
    rebuild_menu();
    app_indicator_set_title(indicator_, tray_tip_text(tip).c_str());
  }

  void remove() override {
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);  // unregisters the item from the bus
      indicator_ = nullptr;
    }
    drop_menu(menu_);
    menu_ = nullptr;
  }

 private:
  void rebuild_menu() {
    const auto [setting, code] = shared_.get();
    GtkWidget* show_item = nullptr;
    GtkWidget* menu = build_menu(build_tray_menu(setting, code), &show_item);
    g_object_ref_sink(menu);
    gtk_widget_show_all(menu);
    // The middle-click target must belong to the indicator's current menu;
    // the library checks that when the menu changes, so the old target is
    // let go first.
    app_indicator_set_secondary_activate_target(indicator_, nullptr);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (show_item) app_indicator_set_secondary_activate_target(indicator_, show_item);
    drop_menu(menu_);
    menu_ = menu;
  }

  static void drop_menu(GtkWidget* menu) {
    if (!menu) return;
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }

  GtkWidget* build_menu(const std::vector<TrayMenuItem>& items, GtkWidget** show_item) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : items) {
      GtkWidget* item = nullptr;
      switch (entry.kind) {
        case TrayMenuItem::Kind::Separator: item = gtk_separator_menu_item_new(); break;
        case TrayMenuItem::Kind::Submenu:
          item = gtk_menu_item_new_with_label(entry.label.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry.children, show_item));
          break;
        case TrayMenuItem::Kind::Check:
          item = gtk_check_menu_item_new_with_label(entry.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
          g_object_set_data(G_OBJECT(item), kItemCheckedKey, GINT_TO_POINTER(entry.checked ? 1 : 0));
          break;
        case TrayMenuItem::Kind::Command:
          item = gtk_menu_item_new_with_label(entry.label.c_str());
          if (entry.id == kTrayShowWindowId) *show_item = item;
          break;
      }
      if (entry.id != 0) {
        g_object_set_data(G_OBJECT(item), kItemIdKey, GINT_TO_POINTER(entry.id));
        g_signal_connect(item, "activate", G_CALLBACK(&IndicatorTray::on_item_activated), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    return menu;
  }

  static void on_item_activated(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    // Setting a check item's state activates it too; those are not choices.
    if (self->setting_checks_) return;
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      // The check marks follow the stored setting, not the click: the menu
      // is rebuilt when the setting changes.
      self->setting_checks_ = true;
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                     GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kItemCheckedKey)) != 0);
      self->setting_checks_ = false;
    }
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (auto command = tray_command_for(id)) self->commands_.send(std::move(*command));
  }

  TrayCommandChannel::Sender commands_;
  TrayShared shared_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;  // our own reference
  bool setting_checks_ = false;
};

}  // namespace

bool tray_host_available() { return xembed_tray_manager_present() || status_notifier_watcher_present(); }

Result<std::unique_ptr<TrayControl>> start_tray(TrayCommandChannel::Sender commands, const std::string& tip,
                                                const std::string& language_setting, const std::string& language_code) {
  if (!tray_host_available()) return Error("no tray host is running");
  if (!gdk_display_get_default()) return Error("GTK has no display for the tray icon");
  return std::unique_ptr<TrayControl>(
      std::make_unique<IndicatorTray>(std::move(commands), tip, language_setting, language_code));
}

}  // namespace quillbox
