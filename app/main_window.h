#pragma once

// The main window: one top-level GTK window (class and title "Veltrisko")
// whose whole client area is the web view. Window events and messages from
// other threads and processes become calls of page functions; the page's
// window methods act on it.
//
// Called on: UI thread only, except where a comment says otherwise.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge/bridge_types.h"
#include "ui/web_host.h"

namespace veltrisko {

inline constexpr char kMainWindowName[] = "Veltrisko";
inline constexpr int kInitialClientWidth = 706;
inline constexpr int kInitialClientHeight = 680;

struct MainWindowOptions {
  bool automation = false;
  std::u16string command_line;  // kept at start-up
  uint32_t filter_thread_id = 0;
  // Posts a thread message to the filter thread (WM_FILTER_STOP at exit).
  std::function<bool(uint32_t thread_id, uint32_t msg)> post_filter_message;
  // The instance socket to serve (hand-over from second instances); -1 none.
  int instance_socket = -1;
};

class MainWindow {
 public:
  // Creates the hidden window at client size 706 x 680, the browser host in
  // it, and starts loading the page. `table` outlives the window.
  MainWindow(bridge::MethodTable* table, MainWindowOptions options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  ui::WebHost& host() { return *host_; }
  bool destroyed() const { return window_ == nullptr; }

  // The hand-over (WM_COPYDATA): kind 0 -> api_CMDLineCallback, kind 1 ->
  // api_uploadSuspectedScripts, anything else nothing.
  void handleCopyData(uint64_t kind, const std::u16string& text);
  // WM_CLOSE: the page decides (api_onCloseCallback); the window is destroyed
  // only when the page cannot be reached.
  void handleClose();
  // WM_SHOW_ERROR: my_errorShow with the error code text.
  void handleShowError();
  void showAbout();

  // The window methods of the bridge (my_showWindow and its siblings),
  // getErrorCode, and my_getCMDLine unless a family provides it.
  void registerMethods(bridge::MethodTable& table);

 private:
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static gboolean onInstanceConnection(gint fd, GIOCondition, gpointer self);

  void destroyWindow();
  bool resizeClient(int width, int height);

  GtkWindow* window_ = nullptr;
  std::unique_ptr<ui::WebHost> host_;
  MainWindowOptions options_;
  guint socket_source_ = 0;
  std::shared_ptr<MainWindow*> self_;
};

}  // namespace veltrisko
