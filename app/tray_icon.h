#pragma once

// The program's one notification-area icon, its balloons and its menu.
//
// The icon is a StatusNotifierItem on the session bus while a
// StatusNotifierWatcher with a host is there (what most panels show), and an
// XEmbed status icon otherwise; it follows the watcher when it comes or goes.
// Balloons are desktop notifications (org.freedesktop.Notifications). The
// icon's clicks and a click on the balloon come back as events; the menu is
// shown at the pointer and answers the chosen command (0 when dismissed).
//
// Called on: UI thread only.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tray_menu.h"

namespace veltrisko {

// The pictures by their numbers.
inline constexpr int kTrayIconStart = 128;
inline constexpr int kTrayIconOn = 300;
inline constexpr int kTrayIconWarning = 301;
inline constexpr int kTrayIconOff = 302;

// The tip of the icon and the title of its item.
inline constexpr char kTrayTip[] = "Veltrisko";
// Balloon limits and how long one stays up.
inline constexpr size_t kBalloonTitleUnits = 63;
inline constexpr size_t kBalloonTextUnits = 255;
inline constexpr int kBalloonTimeoutMs = 15000;

enum class TrayEvent {
  kActivate,     // left double click, or the item's Activate
  kContextMenu,  // right click, or the item's ContextMenu
  kBalloonClick,
};

class TrayIcon {
 public:
  explicit TrayIcon(std::function<void(TrayEvent)> on_event);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Shows picture `id` (one of the four numbers), replacing the one shown.
  void show(int id);
  // Removes the icon and its balloon.
  void remove();
  // The picture shown; nothing without an icon.
  std::optional<int> shown() const { return shown_; }

  // Shows a balloon from the icon (none without an icon); title and text are
  // cut to their limits. While it is up the icon's clicks are consumed.
  void displayBalloon(std::u16string_view title, std::u16string_view text);
  // Closes the balloon, if any.
  void hideBalloon();
  bool balloonUp() const { return balloon_up_; }

  // Shows `items` at the pointer; `done` gets the chosen command, or 0 when
  // the menu is dismissed (at once for an empty menu).
  void popupMenu(const std::vector<TrayMenuItem>& items, std::function<void(int)> done);

 private:
  struct Bus;
  struct MenuState;
  static void finishMenu(std::shared_ptr<MenuState> state);
  static void deleteMenuState(gpointer data, GClosure* closure = nullptr);
  void useStatusNotifier(bool use);
  void showXembed();
  void hideXembed();
  void event(TrayEvent e);
  void closeNotification();
  static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self);
  static void onNotificationSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* signal, GVariant* params, gpointer self);
  void exportItem();
  void unexportItem();
  void registerItem();

  std::function<void(TrayEvent)> on_event_;
  std::optional<int> shown_;
  bool balloon_up_ = false;
  guint32 notification_id_ = 0;
  bool close_when_known_ = false;
  uint64_t balloon_serial_ = 0;

  std::unique_ptr<Bus> bus_;  // null without a session bus
  bool use_sni_ = false;
  GtkStatusIcon* status_icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  // Tasks and callbacks hold this weakly, to notice that the icon is gone.
  std::shared_ptr<TrayIcon*> self_;
};

}  // namespace veltrisko
