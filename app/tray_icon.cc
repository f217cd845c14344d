/*
 * Shows the tray icon as a StatusNotifierItem on the session bus when a watcher with a registered
 * host exists, and otherwise as a GtkStatusIcon. useStatusNotifier moves a shown picture between
 * the two as watcher and hosts come and go. Balloons go to the notification daemon through Notify,
 * and its ActionInvoked and NotificationClosed signals end them. Host clicks, status-icon clicks
 * and balloon clicks go through event, which filters them before calling the owner's callback.
 * popupMenu builds a GtkMenu whose answer arrives a loop turn later through a shared MenuState.
 * Asynchronous callbacks that can outlive the icon reach it through the weak self_.
 */
#include "app/tray_icon.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "app/icons.h"
#include "base/text.h"

namespace veltrisko {
namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kNotifyName[] = "org.freedesktop.Notifications";
constexpr char kNotifyPath[] = "/org/freedesktop/Notifications";
// This also bounds the synchronous watcher query in onWatcherAppeared, which blocks its caller for
// at most this long.
constexpr int kBusCallTimeoutMs = 5000;
constexpr int kPixmapSizes[] = {22, 48};

// The item's interface as hosts read it. Without a Menu property hosts ask
// the item itself (ContextMenu) for its menu.
constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Any id not listed, kTrayIconStart included, falls to the start picture.
const char* iconNameFor(int id) {
  switch (id) {
    case kTrayIconOn:
      return kIconOn;
    case kTrayIconWarning:
      return kIconWarning;
    case kTrayIconOff:
      return kIconOff;
    default:
      return kIconStart;
  }
}

// The picture as ARGB32 pixels in network byte order, at the usual panel
// sizes, for hosts that cannot find the icon in their theme.
GVariant* pixmapsFor(const char* name) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kPixmapSizes) {
    GdkPixbuf* pixbuf = renderProgramIcon(name, size);
    // A size that cannot be rendered is left out; if none renders, the array is empty and hosts
    // must rely on IconName.
    if (pixbuf == nullptr) continue;
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::string argb;
    argb.reserve(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Rows are addressed through the rowstride, which can exceed width times channels, and
        // each pixel takes channels bytes.
        const guchar* p = pixels + y * stride + x * channels;
        // Each output pixel is alpha first, then the three colour bytes as stored; a pixbuf
        // without alpha gets 0xFF. A 22 x 22 picture yields 22 * 22 * 4 = 1936 bytes.
        argb.push_back(static_cast<char>(channels == 4 ? p[3] : 0xFF));
        argb.append(reinterpret_cast<const char*>(p), 3);
      }
    }
    // g_variant_new_fixed_array copies the bytes, so argb may go out of scope; the tuple consumes
    // the floating array.
    g_variant_builder_add_value(
        &pixmaps, g_variant_new("(ii@ay)", w, h,
                                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(),
                                                          argb.size(), 1)));
    g_object_unref(pixbuf);
  }
  return g_variant_builder_end(&pixmaps);
}

// A desktop session has a session bus; without one nothing is started for
// it (no bus launched on the fly).
bool sessionBusExpected() {
  // An explicit bus address is enough; otherwise the per-user socket named bus under
  // XDG_RUNTIME_DIR must exist.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  gchar* socket = g_build_filename(runtime, "bus", nullptr);
  const bool there = g_file_test(socket, G_FILE_TEST_EXISTS);
  g_free(socket);
  return there;
}

// Calls `fn` with the icon when it still exists.
template <typename Fn>
void withIcon(const std::weak_ptr<TrayIcon*>& weak, Fn fn) {
  // Both tests matter: lock fails once self_ is destroyed, and *t is null once the destructor has
  // begun, so a callback fired from inside ~TrayIcon is skipped.
  if (auto t = weak.lock(); t && *t != nullptr) fn(**t);
}

}  // namespace

// Shared by the item activate handlers, the deactivate handler and the idle finish, each through
// its own heap shared_ptr. chosen stays 0 unless an item was activated, and finished lets
// finishMenu's work run once even when it is scheduled twice.
struct TrayIcon::MenuState {
  std::weak_ptr<TrayIcon*> weak;
  std::function<void(int)> done;
  GtkWidget* menu = nullptr;
  int chosen = 0;
  bool finished = false;
};

// Frees one heap shared_ptr handed to GLib, which drops one reference to the MenuState.
void TrayIcon::deleteMenuState(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<MenuState>*>(data);
}

// Exists only after a session connection was made. registration and name_id are 0 whenever the
// item is not exported, and item_serial gives each export a fresh name.
struct TrayIcon::Bus {
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint watcher_watch = 0;
  guint notify_subscription = 0;
  guint host_subscription = 0;
  guint registration = 0;  // the exported item object
  guint name_id = 0;       // the item's own bus name
  int item_serial = 0;
  std::string item_name;
};

// Without an expected bus or a connection, bus_ stays null and no watcher callback is set up, so
// the icon can appear only as a GtkStatusIcon and balloons are skipped.
TrayIcon::TrayIcon(std::function<void(TrayEvent)> on_event)
    : on_event_(std::move(on_event)), self_(std::make_shared<TrayIcon*>(this)) {
  if (!sessionBusExpected()) return;
  GError* error = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (conn == nullptr) {
    g_warning("tray: no session bus: %s", error != nullptr ? error->message : "");
    g_clear_error(&error);
    return;
  }
  bus_ = std::make_unique<Bus>();
  bus_->conn = conn;
  // Parsed once; exportItem registers its first interface.
  bus_->node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  // Takes every daemon signal at its path, whether or not a balloon is up; onNotificationSignal
  // keeps only those carrying the current notification id.
  bus_->notify_subscription = g_dbus_connection_signal_subscribe(
      conn, kNotifyName, kNotifyName, nullptr, kNotifyPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &TrayIcon::onNotificationSignal, this, nullptr);
  // A host that comes after the watcher: the item goes to the watcher then.
  bus_->host_subscription = g_dbus_connection_signal_subscribe(
      conn, kWatcherName, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
          gpointer data) { static_cast<TrayIcon*>(data)->useStatusNotifier(true); },
      this, nullptr);
  // The watcher decides the mode: appearing with a registered host turns the item on, and
  // vanishing turns it off. GDBus also calls the vanished handler at once when the name has no
  // owner.
  bus_->watcher_watch = g_bus_watch_name_on_connection(
      conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &TrayIcon::onWatcherAppeared,
      &TrayIcon::onWatcherVanished, this, nullptr);
}

// *self_ is cleared first, so weak callbacks triggered by the steps below, or still pending, find
// no icon.
TrayIcon::~TrayIcon() {
  *self_ = nullptr;
  // The deactivation schedules finishMenu, which later destroys the menu but, finding no icon,
  // calls no done.
  if (menu_ != nullptr) gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu_));  // goes by itself
  // Balloon, item and status icon are taken down before the bus objects are released.
  remove();
  if (status_icon_ != nullptr) g_object_unref(status_icon_);
  if (bus_) {
    g_bus_unwatch_name(bus_->watcher_watch);
    g_dbus_connection_signal_unsubscribe(bus_->conn, bus_->notify_subscription);
    g_dbus_connection_signal_unsubscribe(bus_->conn, bus_->host_subscription);
    g_dbus_node_info_unref(bus_->node);
    g_object_unref(bus_->conn);
  }
}

// A failed call or a non-boolean answer counts as no host, so the status icon is used until a
// StatusNotifierHostRegistered signal arrives.
void TrayIcon::onWatcherAppeared(GDBusConnection* conn, const gchar*, const gchar*,
                                 gpointer data) {
  // The item goes there only when a host shows what the watcher collects.
  GVariant* reply = g_dbus_connection_call_sync(
      conn, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, nullptr);
  bool host = false;
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  static_cast<TrayIcon*>(data)->useStatusNotifier(host);
}

void TrayIcon::onWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<TrayIcon*>(data)->useStatusNotifier(false);
}

// Only records the mode while nothing is shown, because show picks the path from use_sni_. While
// shown, one form is hidden before the other appears.
void TrayIcon::useStatusNotifier(bool use) {
  use_sni_ = use;
  if (!shown_) return;
  if (use) {
    hideXembed();
    exportItem();  // nothing when it is there already
  } else {
    unexportItem();
    showXembed();
  }
}

// use_sni_ is only ever set true by bus callbacks, so bus_ exists on that path. With the item
// already exported, only NewIcon is emitted, and hosts read the new picture back through the
// property getter, which reads shown_.
void TrayIcon::show(int id) {
  closeNotification();  // a new picture starts without a balloon
  shown_ = id;
  if (use_sni_) {
    if (bus_->registration == 0) {
      exportItem();
    } else {
      g_dbus_connection_emit_signal(bus_->conn, nullptr, kItemPath, kItemInterface, "NewIcon",
                                    nullptr, nullptr);
    }
  } else {
    showXembed();
  }
}

// Each step does nothing when its part is absent, so remove can run again, as the destructor does
// after api_deleteTrayIcon.
void TrayIcon::remove() {
  closeNotification();
  shown_.reset();
  unexportItem();
  hideXembed();
}

void TrayIcon::exportItem() {
  // The early return when already exported is what makes repeated useStatusNotifier(true) calls
  // harmless.
  if (!bus_ || bus_->registration != 0) return;
  // Static because the registration keeps a pointer to the vtable while the object is exported;
  // the icon itself arrives as user data.
  static const GDBusInterfaceVTable vtable = {
      // Methods: the clicks of the host.
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
          GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TrayIcon*>(data);
        // The reply goes out before acting, so the host does not wait on the page;
        // SecondaryActivate and Scroll get the same empty reply and nothing else.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (g_strcmp0(method, "Activate") == 0) self->event(TrayEvent::kActivate);
        if (g_strcmp0(method, "ContextMenu") == 0) self->event(TrayEvent::kContextMenu);
      },
      // Properties.
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
          gpointer data) -> GVariant* {
        auto* self = static_cast<TrayIcon*>(data);
        // Computed from shown_ at each read; after remove, a late read reports the start picture.
        const char* icon = iconNameFor(self->shown_.value_or(kTrayIconStart));
        const std::string_view p = name;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string("veltrisko");
        if (p == "Title") return g_variant_new_string(kTrayTip);
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconName") return g_variant_new_string(icon);
        if (p == "IconPixmap") return pixmapsFor(icon);
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "ToolTip")
          return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                               kTrayTip, "");
        return g_variant_new_string("");  // IconThemePath, overlay and attention icons
      },
      nullptr,
      {}};
  GError* error = nullptr;
  bus_->registration = g_dbus_connection_register_object(
      bus_->conn, kItemPath, bus_->node->interfaces[0], &vtable, this, nullptr, &error);
  if (bus_->registration == 0) {
    g_warning("tray: cannot export the item: %s", error != nullptr ? error->message : "");
    g_clear_error(&error);
    return;
  }
  // A name of its own, so the item goes from the panel when it is released.
  bus_->item_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                    std::to_string(++bus_->item_serial);
  // The name combines the pid and a per-export serial, so a re-export never reuses a name still
  // being released. DO_NOT_QUEUE means the acquired callback runs only if the name is free at
  // once. The heap weak pointer is freed by the destroy notify when the name is unowned.
  bus_->name_id = g_bus_own_name_on_connection(
      bus_->conn, bus_->item_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      +[](GDBusConnection*, const gchar*, gpointer data) {
        withIcon(*static_cast<std::weak_ptr<TrayIcon*>*>(data),
                 [](TrayIcon& t) { t.registerItem(); });
      },
      nullptr, new std::weak_ptr<TrayIcon*>(self_),
      +[](gpointer data) { delete static_cast<std::weak_ptr<TrayIcon*>*>(data); });
}

// Registration follows name ownership; the watcher's reply or error is not awaited. The check
// skips it when the item was taken down before the name arrived.
void TrayIcon::registerItem() {
  if (!bus_ || bus_->registration == 0) return;
  g_dbus_connection_call(bus_->conn, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_->item_name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, nullptr, nullptr);
}

// Releasing the name lets the watcher drop the item; unregistering stops host calls reaching this
// icon.
void TrayIcon::unexportItem() {
  if (!bus_) return;
  if (bus_->name_id != 0) g_bus_unown_name(bus_->name_id);
  bus_->name_id = 0;
  if (bus_->registration != 0) g_dbus_connection_unregister_object(bus_->conn, bus_->registration);
  bus_->registration = 0;
}

// GtkStatusIcon is the XEmbed icon GTK 3 offers; it is deprecated because
// newer panels use the item above, which is tried first.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void TrayIcon::showXembed() {
  // Created once and later only hidden; further calls refresh the picture and tooltip and make it
  // visible.
  if (status_icon_ == nullptr) {
    status_icon_ = gtk_status_icon_new();
    gtk_status_icon_set_title(status_icon_, kTrayTip);
    gtk_status_icon_set_name(status_icon_, "veltrisko");
    g_signal_connect(status_icon_, "button-press-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* e, gpointer data) -> gboolean {
                       // Only a left double click activates; returning FALSE lets GTK's own
                       // handling continue.
                       if (e->type == GDK_2BUTTON_PRESS && e->button == 1)
                         static_cast<TrayIcon*>(data)->event(TrayEvent::kActivate);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(status_icon_, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                       // The button and time are unused because popupMenu places the menu at the
                       // pointer itself.
                       static_cast<TrayIcon*>(data)->event(TrayEvent::kContextMenu);
                     }),
                     this);
  }
  gtk_status_icon_set_from_icon_name(status_icon_, iconNameFor(shown_.value_or(kTrayIconStart)));
  gtk_status_icon_set_tooltip_text(status_icon_, kTrayTip);
  gtk_status_icon_set_visible(status_icon_, TRUE);
}

void TrayIcon::hideXembed() {
  if (status_icon_ != nullptr) gtk_status_icon_set_visible(status_icon_, FALSE);
}
G_GNUC_END_IGNORE_DEPRECATIONS

void TrayIcon::event(TrayEvent e) {
  // Events with no picture shown, such as a late host click after remove, are dropped.
  if (!shown_) return;
  // While a balloon is up the icon's clicks are consumed.
  if (balloon_up_ && e != TrayEvent::kBalloonClick) return;
  if (on_event_) on_event_(e);
}

// Replaces any current balloon. The serial ties the asynchronous Notify reply to this request, so
// an intervening hideBalloon or newer balloon is recognised.
void TrayIcon::displayBalloon(std::u16string_view title, std::u16string_view text) {
  if (!shown_ || !bus_) return;
  closeNotification();
  balloon_up_ = true;
  const uint64_t serial = ++balloon_serial_;
  // The limits are counted in UTF-16 units, since truncation happens before conversion.
  const std::string summary = utf16ToUtf8(truncateUtf16(title, kBalloonTitleUnits));
  const std::string body = utf16ToUtf8(truncateUtf16(text, kBalloonTextUnits));
  // One default action, so a click on the balloon is reported as ActionInvoked; replaces_id 0 asks
  // for a new notification.
  const char* actions[] = {"default", kTrayTip, nullptr};
  struct Call {
    std::weak_ptr<TrayIcon*> weak;
    uint64_t serial;
  };
  g_dbus_connection_call(
      bus_->conn, kNotifyName, kNotifyPath, kNotifyName, "Notify",
      g_variant_new("(susss^asa{sv}i)", kTrayTip, 0u, iconNameFor(*shown_), summary.c_str(),
                    body.c_str(), actions, nullptr, kBalloonTimeoutMs),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* call = static_cast<Call*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        guint32 id = 0;
        if (reply != nullptr) {
          g_variant_get(reply, "(u)", &id);
          g_variant_unref(reply);
        }
        auto t = call->weak.lock();
        // Three outcomes: a current balloon keeps its id; a hidden or replaced one has its real id
        // closed at once; a refusal (id 0) clears balloon_up_ only if no newer balloon began. For
        // example, with two quick balloons (serials 1 and 2), the reply for 1 sees serial 2 and
        // closes its own notification.
        const bool current = t && *t != nullptr && (*t)->balloon_up_ &&
                             (*t)->balloon_serial_ == call->serial;
        if (current) {
          (*t)->notification_id_ = id;
        } else if (id != 0) {
          // Hidden or replaced before the daemon answered.
          g_dbus_connection_call(G_DBUS_CONNECTION(source), kNotifyName, kNotifyPath, kNotifyName,
                                 "CloseNotification", g_variant_new("(u)", id), nullptr,
                                 G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, nullptr,
                                 nullptr);
        } else if (t && *t != nullptr && (*t)->balloon_serial_ == call->serial) {
          (*t)->balloon_up_ = false;  // refused: nothing is up
        }
        // Each request's Call is freed here whatever the outcome, including after the icon is
        // gone.
        delete call;
      },
      new Call{self_, serial});
}

void TrayIcon::hideBalloon() { closeNotification(); }

// Before the Notify reply, notification_id_ is still 0 and nothing is sent here; the reply then
// finds balloon_up_ false and closes its notification.
void TrayIcon::closeNotification() {
  if (!balloon_up_) return;
  balloon_up_ = false;
  if (notification_id_ != 0 && bus_)
    g_dbus_connection_call(bus_->conn, kNotifyName, kNotifyPath, kNotifyName, "CloseNotification",
                           g_variant_new("(u)", notification_id_), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, nullptr, nullptr);
  notification_id_ = 0;  // an answer still on its way closes its own
}

void TrayIcon::onNotificationSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* signal, GVariant* params, gpointer data) {
  auto* self = static_cast<TrayIcon*>(data);
  // Signals about other applications' notifications arrive too; nothing matches while our id is
  // still unknown.
  if (!self->balloon_up_ || self->notification_id_ == 0) return;
  guint32 id = 0;
  if (g_strcmp0(signal, "ActionInvoked") == 0 &&
      g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    const gchar* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    if (id != self->notification_id_) return;
    // Cleared before event, so icon clicks stop being swallowed once the page has the click; the
    // action key is not examined.
    self->balloon_up_ = false;
    self->notification_id_ = 0;
    self->event(TrayEvent::kBalloonClick);
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    // Whatever the reason, the balloon ends without an event to the page.
    g_variant_get(params, "(uu)", &id, &reason);
    if (id != self->notification_id_) return;
    self->balloon_up_ = false;
    self->notification_id_ = 0;
  }
}

void TrayIcon::popupMenu(const std::vector<TrayMenuItem>& items, std::function<void(int)> done) {
  if (menu_ != nullptr) gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu_));  // answers 0
  // An empty list answers done(0) before returning.
  if (items.empty()) return done(0);

  auto state = std::make_shared<MenuState>();
  state->weak = self_;
  state->done = std::move(done);
  GtkWidget* menu = gtk_menu_new();
  state->menu = menu;
  for (const TrayMenuItem& item : items) {
    GtkWidget* widget = item.separator
                            ? gtk_separator_menu_item_new()
                            : gtk_menu_item_new_with_label(utf16ToUtf8(item.text).c_str());
    if (!item.separator) {
      // The command is stored on the widget, so one handler serves every item; activation only
      // records it, and finishMenu delivers it.
      g_object_set_data(G_OBJECT(widget), "veltrisko-command", GINT_TO_POINTER(item.command));
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
            (*static_cast<std::shared_ptr<MenuState>*>(data))->chosen =
                GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "veltrisko-command"));
          }),
          new std::shared_ptr<MenuState>(state), &deleteMenuState, G_CONNECT_DEFAULT);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  // Marks the open menu for the destructor and the next popupMenu; finishMenu clears it only while
  // it still points here.
  menu_ = menu;
  // Deactivate fires however the menu closes, by choice or by dismissal.
  g_signal_connect_data(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                          finishMenu(*static_cast<std::shared_ptr<MenuState>*>(data));
                        }),
                        new std::shared_ptr<MenuState>(state), &deleteMenuState, G_CONNECT_DEFAULT);

  // At the pointer: the menu's left edge at its x, its bottom edge at its y.
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  // The menu is placed at the pointer's current position, as a 1 x 1 rectangle, with no triggering
  // event.
  gdk_device_get_position(pointer, &screen, &x, &y);
  GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_screen_get_root_window(screen), &at,
                         GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_SOUTH_WEST, nullptr);
  // finished keeps a later deactivate scheduling from acting twice.
  if (!gtk_widget_get_visible(menu)) finishMenu(state);  // could not be shown: dismissed
}

// Runs at idle priority, after pending events such as the item's activate; the idle source holds
// its own shared_ptr, so the state outlives the connections destroyed with the menu.
void TrayIcon::finishMenu(std::shared_ptr<MenuState> state) {
  // The menu closes before its chosen item runs: the answer waits a turn of
  // the loop for it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        auto& s = **static_cast<std::shared_ptr<MenuState>*>(data);
        // A second scheduling for the same menu finds finished set and stops.
        if (s.finished) return G_SOURCE_REMOVE;
        s.finished = true;
        // Destroying the menu disconnects its handlers and drops their copies; the idle's copy
        // keeps s alive until the callback returns.
        gtk_widget_destroy(s.menu);
        // Nobody is told once the icon has gone.
        withIcon(s.weak, [&s](TrayIcon& t) {
          // Cleared only when no newer menu has taken its place.
          if (t.menu_ == s.menu) t.menu_ = nullptr;
          s.done(s.chosen);
        });
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<MenuState>(std::move(state)),
      +[](gpointer data) { deleteMenuState(data); });
}

}  // namespace veltrisko
