#pragma once

// The browser host: the web view that fills the main window, the res scheme
// that serves the pages compiled into the program, window.external, the key
// filter, the link policy, and calls from native code into the page.
//
// Only the program's own origin, res://veltrisko, gets the bridge: the
// bridge script is injected into res:// pages only, every bridge request
// must carry that Origin and come from this view, and the view never leaves
// the res pages.
//
// Called on: UI thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge_types.h"
#include "bridge/dispatch.h"

namespace veltrisko::ui {

inline constexpr char kPageUrl[] = "res://veltrisko/index.html";
inline constexpr char kPageOrigin[] = "res://veltrisko";

struct WebHostOptions {
  // Lets WebKitWebDriver drive the view (--automation). Off unless asked.
  bool automation = false;
  // How long CallScript waits for the page's answer.
  int call_timeout_ms = 10000;
  // Called when the automation session closes the view.
  std::function<void()> on_automation_close;
  // Sizes the window's client area (the page's window.resizeTo); null:
  // gtk_window_resize.
  std::function<void(int width, int height)> resize_client;
};

// The version of the web engine as four numbers (major, minor, micro, 0).
struct EngineVersion {
  unsigned major = 0, minor = 0, micro = 0, build = 0;
};
EngineVersion engineVersion();

class WebHost {
 public:
  // Builds the view inside `window` (which it fills) and installs the key
  // filter on the window. `table` holds the bridge methods and must outlive
  // the host; it may be filled later.
  WebHost(GtkWindow* window, const bridge::MethodTable* table, WebHostOptions options);
  ~WebHost();
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  WebKitWebView* view() const { return view_; }

  // Loads res://veltrisko/index.html. Work for the page waits until it has
  // loaded.
  void loadPage();

  // Calls the page's global function `name` with one text argument. With
  // `result`, a text answer lands there (anything else leaves it empty).
  // true when the page was reached, whether or not the function exists or
  // throws; false when no page is loaded (or its process is gone). Waits for
  // the answer in a nested main loop, at most the configured time.
  // Never call from inside a bridge method: the page is blocked in that call
  // and could not answer (see runOutsideBridgeCall).
  bool callScript(std::string_view name, std::u16string_view arg,
                  std::optional<std::u16string>* result = nullptr);

  // Runs `task` now when nothing holds it back, else as soon as nothing
  // does: a bridge method running (one that runs a modal loop lets other
  // events in meanwhile), a call into the page waiting for its answer, a
  // modal loop of the program (ModalLoop), or a page still loading (its
  // functions are not there yet). Tasks run in the order they were given.
  // Every call into the page that does not answer a bridge call goes
  // through here.
  void runOutsideBridgeCall(std::function<void()> task);
  bool inBridgeCall() const { return bridge_depth_ > 0; }

  // Marks a modal loop of the program (a dialog, a menu waiting for its
  // choice) for as long as the object lives: work for the page waits until
  // it has ended.
  class ModalLoop {
   public:
    explicit ModalLoop(WebHost& host);
    ~ModalLoop();
    ModalLoop(const ModalLoop&) = delete;
    ModalLoop& operator=(const ModalLoop&) = delete;

   private:
    std::weak_ptr<WebHost*> host_;
  };

  bool pageReachable() const { return page_committed_ && !process_gone_; }

 private:
  friend class PageFunction;
  struct Pending;

  static void onUriScheme(WebKitURISchemeRequest* request, gpointer self);
  void serveResource(WebKitURISchemeRequest* request, const std::string& path);
  void serveBridge(WebKitURISchemeRequest* request, const std::string& path);
  std::string runBridgeCall(std::string_view name, std::string_view body);
  std::string runHostOp(std::string_view op, std::string_view body);
  std::string runObjectOp(std::string_view op, std::string_view body);

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                 gpointer self);
  static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self);

  bool evaluateInPage(const char* body, GVariant* args, std::optional<std::u16string>* result);
  bool callPageFunction(uint64_t generation, int64_t id, const bridge::CallArgs& args);
  void releasePageFunction(uint64_t generation, int64_t id);
  void openLink(const std::string& uri) const;
  void drainDeferred();
  // Queues a drain of the deferred tasks when nothing holds them back.
  void scheduleDrain();
  bool deferredHeld() const {
    return bridge_depth_ > 0 || page_calls_ > 0 || modal_loops_ > 0 || page_loading_;
  }

  GtkWindow* window_;
  WebKitWebView* view_ = nullptr;
  bridge::Dispatcher dispatcher_;
  WebHostOptions options_;
  int bridge_depth_ = 0;
  int page_calls_ = 0;  // calls into the page waiting for their answers
  int modal_loops_ = 0;
  // From the start of a load until it has finished (or its process is gone).
  bool page_loading_ = false;
  bool draining_ = false;
  bool page_committed_ = false;
  bool process_gone_ = false;
  uint64_t generation_ = 0;
  std::vector<std::function<void()>> deferred_;
  std::map<int64_t, std::shared_ptr<bridge::BridgeObject>> objects_;
  int64_t next_object_id_ = 1;
  gulong key_handler_ = 0;
  // Page functions and queued tasks hold this weakly, so they notice when the
  // host is gone.
  std::shared_ptr<WebHost*> self_;
};

}  // namespace veltrisko::ui
