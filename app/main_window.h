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
#include <optional>
#include <string>

#include "app/hand_over_server.h"
#include "app/tray.h"
#include "bridge/bridge_types.h"
#include "bridge/db/sqlite_gate.h"
#include "ui/web_host.h"

namespace veltrisko {

inline constexpr char kMainWindowName[] = "Veltrisko";
inline constexpr int kInitialClientWidth = 706;
inline constexpr int kInitialClientHeight = 680;

class MainWindow;

struct MainWindowOptions {
  bool automation = false;
  std::u16string command_line;  // kept at start-up
  uint32_t filter_thread_id = 0;
  // Posts a thread message to the filter thread (WM_FILTER_STOP at exit).
  std::function<bool(uint32_t thread_id, uint32_t msg)> post_filter_message;
  // The instance socket to serve (hand-over from second instances); -1 none.
  int instance_socket = -1;
  // "installDriver" of the page: installs (true) or removes (false) the
  // filter service.
  std::function<void(bool install)> driver_service;
  // Fills the bridge table with the method families; runs once the window
  // and its browser host exist, before the window's own methods join.
  std::function<void(bridge::MethodTable&, MainWindow&)> register_families;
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
  // api_uploadSuspectedScripts, anything else nothing. true when the page
  // was reached. Run it through the host's runOutsideBridgeCall.
  bool handleCopyData(uint64_t kind, const std::u16string& text);
  // WM_CLOSE: the page decides (api_onCloseCallback); the window is destroyed
  // only when the page cannot be reached.
  void handleClose();
  // WM_SHOW_ERROR: my_errorShow with the error code text.
  void handleShowError();
  void showAbout();

  // The window methods of the bridge (my_showWindow and its siblings),
  // getErrorCode, and my_getCMDLine unless a family provides it.
  void registerMethods(bridge::MethodTable& table);

  const MainWindowOptions& options() const { return options_; }
  // The page's one database (my_dbOpen, my_dbExec, my_dbClose).
  bridge::CSQLiteGate& dbGate() { return db_gate_; }
  // Starts moving the window with the mouse from the last button press on
  // the page (the page asks from its mousedown handler). The move itself
  // goes on after the call returns. Nothing without a press.
  void beginMoveDrag();
  // A poster that runs a task on the UI thread, always later (queued on the
  // main loop) and never while a bridge call is running; once the window is
  // gone the task runs without a page. The poster may outlive the window and
  // be called on any thread.
  std::function<void(std::function<void()>)> outsideBridgeCallPoster() const;
  // Runs `task` outside any bridge call, modal loop or page load, while the
  // window exists: the way every event reaches the page.
  void queueForPage(std::function<void(MainWindow&)> task);

 private:
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static void postOutsideBridgeCall(std::weak_ptr<MainWindow*> weak, std::function<void()> task);

  void destroyWindow();
  bool resizeClient(int width, int height);
  void setClientSize(int width, int height);

  GtkWindow* window_ = nullptr;
  std::unique_ptr<ui::WebHost> host_;
  MainWindowOptions options_;
  std::unique_ptr<HandOverServer> hand_over_;
  std::unique_ptr<Tray> tray_;
  bridge::CSQLiteGate db_gate_;
  // The last mouse button press on the page, for the window drag.
  struct ButtonPress {
    guint button = 0;
    gdouble x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  std::optional<ButtonPress> last_press_;
  int client_width_ = 0;
  int client_height_ = 0;
  std::shared_ptr<MainWindow*> self_;
};

}  // namespace veltrisko
