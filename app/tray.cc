/*
 * Connects the page to the tray icon. registerMethods fills bridge table slots with handlers that
 * reach the icon through a weak pointer to the tray, and the icon's events become page calls
 * queued through queueForPage. For the context menu, showMenu asks the page for a menu
 * configuration and holds a modal loop on the host while the menu is up. It queues the chosen
 * command back to api_popupMenuCallback before releasing the loop.
 */
#include "app/tray.h"

#include <optional>
#include <string>

#include "app/main_window.h"
#include "base/text.h"
#include "bridge/dispatch.h"

namespace veltrisko {
namespace {

using bridge::BridgeResult;
using bridge::CallArgs;

int method(std::u16string_view name) { return bridge::LookupBridgeMethod(name); }

// The words of api_changeTrayIcon and their pictures.
std::optional<int> pictureForWord(std::u16string_view word) {
  if (word == u"HOVER") return kTrayIconOn;
  if (word == u"UNHOVER") return kTrayIconOff;
  if (word == u"NOTICE") return kTrayIconWarning;
  return std::nullopt;
}

}  // namespace

// Weak copies of self_ go into bridge handlers and queued tasks; they fail to lock once the tray
// is destroyed, so those lambdas never reach a dead tray.
Tray::Tray(MainWindow& window)
    : window_(window),
      icon_([this](TrayEvent e) { onEvent(e); }),
      self_(std::make_shared<Tray*>(this)) {}

void Tray::registerMethods(bridge::MethodTable& table) {
  // Each method works on the icon while the tray exists; afterwards it does
  // nothing.
  auto on = [weak = std::weak_ptr<Tray*>(self_)](auto fn) {
    // The wrapper locks on each call, so a handler registered earlier simply does nothing once the
    // tray is gone.
    return [weak, fn](const CallArgs& args, BridgeResult& r) {
      if (auto t = weak.lock(); t && *t != nullptr) fn((*t)->icon_, args, r);
    };
  };
  table[method(u"api_showTrayIcon")] = on([](TrayIcon& icon, const CallArgs&, BridgeResult&) {
    // A repeated call while shown keeps the current picture instead of going back to the start
    // picture.
    if (!icon.shown()) icon.show(kTrayIconStart);  // one icon at a time
  });
  table[method(u"api_changeTrayIcon")] = on([](TrayIcon& icon, const CallArgs& args,
                                               BridgeResult& r) {
    std::vector<std::u16string> s;
    std::optional<int> picture;
    // For example, u"NOTICE" shows kTrayIconWarning. A missing argument or an unknown word,
    // including a different case such as u"hover", answers kBadParams and leaves the icon
    // unchanged.
    if (bridge::getStringArgs(args, 1, s)) picture = pictureForWord(s[0]);
    if (!picture) return bridge::setStringResult(r, bridge::kBadParams);
    icon.show(*picture);
  });
  table[method(u"api_deleteTrayIcon")] = on(
      [](TrayIcon& icon, const CallArgs&, BridgeResult&) { icon.remove(); });
  table[method(u"api_displayBalloon")] = on([](TrayIcon& icon, const CallArgs& args,
                                               BridgeResult& r) {
    std::vector<std::u16string> s;
    // Title comes first, then text; without two strings, kBadParams is answered and no balloon is
    // attempted.
    if (!bridge::getStringArgs(args, 2, s)) return bridge::setStringResult(r, bridge::kBadParams);
    icon.displayBalloon(s[0], s[1]);
    bridge::setBoolResult(r, true);  // whether a balloon could be shown is not told
  });
  table[method(u"api_hideBalloon")] = on(
      [](TrayIcon& icon, const CallArgs&, BridgeResult&) { icon.hideBalloon(); });
}

// Icon events come from GTK or D-Bus handlers, so they are queued to reach the page outside bridge
// calls, modal loops and page loads.
void Tray::onEvent(TrayEvent e) {
  switch (e) {
    case TrayEvent::kActivate:
      window_.queueForPage([](MainWindow& w) {
        w.host().callScript("api_popupMenuCallback", u"WM_LBUTTONUP");
      });
      break;
    case TrayEvent::kContextMenu:
      // The tray is checked again because it may be destroyed between queueing and running.
      window_.queueForPage([weak = std::weak_ptr<Tray*>(self_)](MainWindow&) {
        if (auto t = weak.lock(); t && *t != nullptr) (*t)->showMenu();
      });
      break;
    case TrayEvent::kBalloonClick:
      window_.queueForPage([](MainWindow& w) {
        w.host().callScript("api_popupBalloonCallback", u"WM_LBUTTONUP");
      });
      break;
  }
}

void Tray::showMenu() {
  ui::WebHost& host = window_.host();
  host.callScript("api_popupMenuCallback", u"WM_CONTEXTMENU");
  const std::u16string& command_line = window_.options().command_line;
  std::optional<std::u16string> config;
  host.callScript("api_getSYSMenuConfig", command_line, &config);
  // A missing or empty first answer falls back to the _none variant, called with the same command
  // line.
  if (!config || config->empty()) host.callScript("api_getSYSMenuConfig_none", command_line, &config);

  // Must be set before popupMenu, which can call done before returning (for example with no
  // items); done resets it.
  menu_open_ = std::make_unique<ui::WebHost::ModalLoop>(host);
  std::weak_ptr<Tray*> weak = self_;
  icon_.popupMenu(parseTrayMenuConfig(config.value_or(u"")), [weak](int chosen) {
    auto t = weak.lock();
    if (!t || *t == nullptr) return;
    Tray& tray = **t;
    // Queued first, then the page is free: the answer is the next call.
    tray.window_.queueForPage([chosen](MainWindow& w) {
      // The command is sent as decimal text; for example, chosen 3 becomes u"3", and a dismissed
      // menu gives u"0".
      w.host().callScript("api_popupMenuCallback", utf8ToUtf16(std::to_string(chosen)));
    });
    // Reset here rather than in showMenu, so other page calls wait for as long as the menu is up.
    tray.menu_open_.reset();
  });
}

}  // namespace veltrisko
