#pragma once

// The tray as the page drives it: the bridge methods api_showTrayIcon,
// api_changeTrayIcon, api_deleteTrayIcon, api_displayBalloon and
// api_hideBalloon, and the icon's events as calls of the page's
// api_popupMenuCallback and api_popupBalloonCallback. The menu comes from
// the page's api_getSYSMenuConfig (or api_getSYSMenuConfig_none).
//
// Called on: UI thread only.

#include <memory>

#include "app/tray_icon.h"
#include "bridge/bridge_types.h"
#include "ui/web_host.h"

namespace veltrisko {

class MainWindow;

class Tray {
 public:
  // `window` owns the tray and outlives it.
  explicit Tray(MainWindow& window);
  void registerMethods(bridge::MethodTable& table);
  TrayIcon& icon() { return icon_; }

 private:
  void onEvent(TrayEvent e);
  void showMenu();

  MainWindow& window_;
  TrayIcon icon_;
  // Calls into the page wait while the menu is up.
  std::unique_ptr<ui::WebHost::ModalLoop> menu_open_;
  std::shared_ptr<Tray*> self_;
};

}  // namespace veltrisko
