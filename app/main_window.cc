#include "app/main_window.h"

#include <glib-unix.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "app/error_report.h"
#include "app/filter_seam.h"
#include "app/icons.h"
#include "app/instance.h"
#include "app/main_window_endpoint.h"
#include "app/x11_windows.h"
#include "base/text.h"
#include "bridge/dispatch.h"
#include "filter/filter_messages.h"

namespace veltrisko {
namespace {

using bridge::BridgeResult;
using bridge::CallArgs;

// Queues `task` onto the UI thread for a window that may be gone by then.
void postToUi(std::weak_ptr<MainWindow*> weak, std::function<void(MainWindow&)> task) {
  struct Job {
    std::weak_ptr<MainWindow*> weak;
    std::function<void(MainWindow&)> task;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        if (auto w = job->weak.lock(); w && *w != nullptr) job->task(**w);
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(weak), std::move(task)},
      +[](gpointer data) { delete static_cast<Job*>(data); });
}

int method(std::u16string_view name) { return bridge::LookupBridgeMethod(name); }

// What my_exit gives the filter thread to stop before the window goes.
constexpr guint kExitPauseMs = 150;

}  // namespace

MainWindow::MainWindow(bridge::MethodTable* table, MainWindowOptions options)
    : options_(std::move(options)), self_(std::make_shared<MainWindow*>(this)) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, kMainWindowName);
  // The page is drawn for one size: the window's hints fix it (setClientSize),
  // so the window manager neither resizes nor maximises it; only the page does.
  gtk_window_set_icon_name(window_, kIconStart);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&MainWindow::onDestroy), this);

  ui::WebHostOptions host_options;
  host_options.automation = options_.automation;
  std::weak_ptr<MainWindow*> weak = self_;
  host_options.resize_client = [weak](int width, int height) {
    if (auto w = weak.lock(); w && *w != nullptr && (*w)->window_ != nullptr)
      (*w)->setClientSize(width, height);
  };
  host_options.on_automation_close = [weak] {
    postToUi(weak, [](MainWindow& w) { w.destroyWindow(); });
  };
  host_ = std::make_unique<ui::WebHost>(window_, table, std::move(host_options));
  setClientSize(kInitialClientWidth, kInitialClientHeight);
  g_signal_connect(host_->view(), "button-press-event", G_CALLBACK(&MainWindow::onButtonPress),
                   this);
  tray_ = std::make_unique<Tray>(*this);
  if (options_.register_families) options_.register_families(*table, *this);
  registerMethods(*table);
  tray_->registerMethods(*table);

  if (options_.instance_socket >= 0) {
    // The sender waits until the page function has returned; then it gets
    // its answer.
    hand_over_ = std::make_unique<HandOverServer>(
        options_.instance_socket, [weak](CopyDataFrame frame, HandOverServer::Answer answer) {
          auto w = weak.lock();
          if (!w || *w == nullptr) return answer();
          (*w)->host_->runOutsideBridgeCall([weak, frame = std::move(frame), answer] {
            if (auto w = weak.lock(); w && *w != nullptr)
              (*w)->handleCopyData(frame.wparam, frame.text);
            answer();
          });
        });
  }

  // Other threads reach the window only by queuing calls onto its thread.
  setShowErrorTarget([weak] { postToUi(weak, [](MainWindow& w) { w.handleShowError(); }); });
  setMainWindowEndpoint([weak](uint64_t kind, std::u16string text, std::chrono::milliseconds wait) {
    struct Done {
      std::mutex mutex;
      std::condition_variable cv;
      bool ran = false;
    };
    auto done = std::make_shared<Done>();
    // Queued like every other call into the page: a report that arrives
    // while a bridge method or a dialog runs is delivered once it has
    // ended, and counts as delivered only when the page took it.
    postToUi(weak, [kind, text = std::move(text), done](MainWindow& w) {
      w.queueForPage([kind, text, done](MainWindow& m) {
        const bool reached = m.handleCopyData(kind, text);
        std::lock_guard<std::mutex> lock(done->mutex);
        done->ran = reached;
        done->cv.notify_all();
      });
    });
    if (g_main_context_is_owner(g_main_context_default())) return false;  // would wait on itself
    std::unique_lock<std::mutex> lock(done->mutex);
    return done->cv.wait_for(lock, wait, [&] { return done->ran; });
  });

  host_->loadPage();
}

MainWindow::~MainWindow() {
  setMainWindowEndpoint(nullptr);
  setShowErrorTarget(nullptr);
  *self_ = nullptr;
  hand_over_.reset();
  tray_.reset();
  if (host_ != nullptr) g_signal_handlers_disconnect_by_data(host_->view(), this);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    window_ = nullptr;
  }
  host_.reset();
}

void MainWindow::destroyWindow() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void MainWindow::queueForPage(std::function<void(MainWindow&)> task) {
  std::weak_ptr<MainWindow*> weak = self_;
  host_->runOutsideBridgeCall([weak, task = std::move(task)] {
    if (auto w = weak.lock(); w && *w != nullptr && (*w)->window_ != nullptr) task(**w);
  });
}

gboolean MainWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<MainWindow*>(self)->handleClose();
  return TRUE;  // the page decides; handleClose destroys when it cannot
}

void MainWindow::onDestroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  w->window_ = nullptr;
  gtk_main_quit();
}

gboolean MainWindow::onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS)
    self->last_press_ = ButtonPress{event->button, event->x_root, event->y_root, event->time};
  return FALSE;  // the page gets the press as well
}

void MainWindow::beginMoveDrag() {
  if (window_ == nullptr || !last_press_) return;
  // The window manager (or GDK's own emulation without one) moves the window
  // while the button stays down; the call does not wait for the move.
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_->button),
                             static_cast<gint>(last_press_->x_root),
                             static_cast<gint>(last_press_->y_root), last_press_->time);
}

std::function<void(std::function<void()>)> MainWindow::outsideBridgeCallPoster() const {
  return [weak = std::weak_ptr<MainWindow*>(self_)](std::function<void()> task) {
    postOutsideBridgeCall(weak, std::move(task));
  };
}

void MainWindow::postOutsideBridgeCall(std::weak_ptr<MainWindow*> weak,
                                       std::function<void()> task) {
  // Queued even on the UI thread: a page function must not be called from
  // inside the bridge call that set the work off.
  struct Job {
    std::weak_ptr<MainWindow*> weak;
    std::function<void()> task;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        auto w = job->weak.lock();
        if (w && *w != nullptr)
          (*w)->host_->runOutsideBridgeCall(std::move(job->task));
        else
          job->task();  // no page any more: the task still runs to release what it holds
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(weak), std::move(task)},
      +[](gpointer data) { delete static_cast<Job*>(data); });
}

void MainWindow::handleClose() {
  queueForPage([](MainWindow& w) {
    const bool reached = w.host_->callScript("api_onCloseCallback", u"");
    if (!reached) w.destroyWindow();
  });
}

bool MainWindow::handleCopyData(uint64_t kind, const std::u16string& text) {
  if (window_ == nullptr) return false;
  if (kind == kCopyDataCommandLine) return host_->callScript("api_CMDLineCallback", text);
  if (kind == kCopyDataSuspectReport) return host_->callScript("api_uploadSuspectedScripts", text);
  return true;  // consumed without effect
}

void MainWindow::handleShowError() {
  queueForPage(
      [](MainWindow& w) { w.host_->callScript("my_errorShow", utf8ToUtf16(errorCodeText())); });
}

void MainWindow::showAbout() {
  GtkWindow* owner = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next)
    if (gtk_window_is_active(GTK_WINDOW(l->data))) owner = GTK_WINDOW(l->data);
  g_list_free(tops);

  GtkWidget* dialog =
      gtk_dialog_new_with_buttons("About", owner, GTK_DIALOG_MODAL, "OK", GTK_RESPONSE_OK, nullptr);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  GtkWidget* frame = gtk_frame_new(nullptr);
  gtk_widget_set_size_request(frame, 280, -1);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 24);
  GtkWidget* icon = gtk_image_new_from_icon_name(kIconStart, GTK_ICON_SIZE_DIALOG);
  GtkWidget* label = gtk_label_new(kMainWindowName);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_box_pack_start(GTK_BOX(box), icon, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(frame), box);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 8);
  gtk_box_pack_start(GTK_BOX(content), frame, TRUE, TRUE, 0);
  gtk_widget_show_all(dialog);
  {
    ui::WebHost::ModalLoop modal(*host_);  // calls into the page wait for the dialog
    gtk_dialog_run(GTK_DIALOG(dialog));
  }
  gtk_widget_destroy(dialog);
}

void MainWindow::setClientSize(int width, int height) {
  client_width_ = width;
  client_height_ = height;
  GdkGeometry fixed{};
  fixed.min_width = fixed.max_width = width;
  fixed.min_height = fixed.max_height = height;
  gtk_window_set_geometry_hints(window_, nullptr, &fixed,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_resize(window_, width, height);
}

bool MainWindow::resizeClient(int width, int height) {
  if (window_ == nullptr) return false;
  if (width == -1) width = client_width_;
  if (height == -1) height = client_height_;
  if (width < 1 || height < 1) return false;
  setClientSize(width, height);
  return true;
}

void MainWindow::registerMethods(bridge::MethodTable& table) {
  std::weak_ptr<MainWindow*> weak = self_;
  // Each method works on the window while it exists; afterwards it does
  // nothing (and answers "false" where it answers at all).
  auto on = [weak](auto fn) {
    return [weak, fn](const CallArgs& args, BridgeResult& r) {
      auto w = weak.lock();
      if (!w || *w == nullptr || (*w)->window_ == nullptr) return;
      fn(**w, args, r);
    };
  };

  table[method(u"my_showWindow")] = on([](MainWindow& w, const CallArgs&, BridgeResult&) {
    // Shown as drawn: not maximised, full screen or minimised.
    gtk_window_unmaximize(w.window_);
    gtk_window_unfullscreen(w.window_);
    gtk_window_deiconify(w.window_);
    gtk_widget_show(GTK_WIDGET(w.window_));
    gtk_window_present(w.window_);
  });
  table[method(u"my_hideWindow")] = on([](MainWindow& w, const CallArgs&, BridgeResult&) {
    gtk_widget_hide(GTK_WIDGET(w.window_));
  });
  table[method(u"my_isVisible")] = on([](MainWindow& w, const CallArgs&, BridgeResult& r) {
    bridge::setBoolResult(r, gtk_widget_get_visible(GTK_WIDGET(w.window_)));
  });
  table[method(u"my_WindowBorderRemove")] = on([](MainWindow& w, const CallArgs&, BridgeResult&) {
    gtk_window_set_decorated(w.window_, FALSE);
  });
  table[method(u"my_resize")] = on([](MainWindow& w, const CallArgs& args, BridgeResult& r) {
    std::vector<int32_t> v;
    if (!bridge::getLastInt32Args(args, 2, v))
      return bridge::setStringResult(r, bridge::kBadParams);
    bridge::setBoolResult(r, w.resizeClient(v[0], v[1]));
  });
  table[method(u"my_moveWindow")] = on([](MainWindow& w, const CallArgs& args, BridgeResult& r) {
    std::vector<int32_t> v;
    if (!bridge::getLastInt32Args(args, 4, v))
      return bridge::setStringResult(r, bridge::kBadParams);
    // x, y, width, height of the outer rectangle.
    int extra_w = 0, extra_h = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window_))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      extra_w = std::max(0, frame.width - gdk_window_get_width(gdk));
      extra_h = std::max(0, frame.height - gdk_window_get_height(gdk));
    }
    if (v[2] - extra_w < 1 || v[3] - extra_h < 1) return bridge::setBoolResult(r, false);
    gtk_window_move(w.window_, v[0], v[1]);
    w.setClientSize(v[2] - extra_w, v[3] - extra_h);
    gtk_widget_queue_draw(GTK_WIDGET(w.window_));
    bridge::setBoolResult(r, true);
  });
  table[method(u"my_getPanelStartHeight")] =
      on([](MainWindow& w, const CallArgs&, BridgeResult& r) {
        // The panel's height: what the work area leaves out of the monitor.
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window_));
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
          monitor = gdk_display_get_monitor(display, 0);
        int height = 0;
        if (monitor != nullptr) {
          GdkRectangle geometry, work;
          gdk_monitor_get_geometry(monitor, &geometry);
          gdk_monitor_get_workarea(monitor, &work);
          height = std::max(0, geometry.height - work.height);
        }
        bridge::setStringResultUtf8(r, std::to_string(height));
      });
  table[method(u"my_closeWindow")] = on([](MainWindow& w, const CallArgs& args, BridgeResult& r) {
    std::vector<std::u16string> s;
    if (!bridge::getStringArgs(args, 1, s)) return bridge::setStringResult(r, bridge::kBadParams);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window_));
    std::optional<bool> closed;
    // Only an X display can tell which windows exist.
    if (g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0)
      closed = closeTopLevelByClass(gdk_display_get_name(display), utf16ToUtf8(s[0]),
                                    std::chrono::milliseconds(50));
    bridge::setBoolResult(r, closed.value_or(false));
  });
  table[method(u"my_about")] = on([](MainWindow& w, const CallArgs&, BridgeResult&) {
    w.queueForPage([](MainWindow& m) { m.showAbout(); });
  });
  table[method(u"my_exit")] = on([](MainWindow& w, const CallArgs&, BridgeResult&) {
    if (w.options_.post_filter_message)
      w.options_.post_filter_message(w.options_.filter_thread_id, WM_FILTER_STOP);
    // The filter gets its moment to stop while the window goes on serving
    // events; the view is inside this very call, so it goes only afterwards.
    std::weak_ptr<MainWindow*> weak = w.self_;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kExitPauseMs,
        +[](gpointer data) -> gboolean {
          auto* weak = static_cast<std::weak_ptr<MainWindow*>*>(data);
          if (auto m = weak->lock(); m && *m != nullptr)
            (*m)->queueForPage([](MainWindow& win) { win.destroyWindow(); });
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<MainWindow*>(weak),
        +[](gpointer data) { delete static_cast<std::weak_ptr<MainWindow*>*>(data); });
  });
  table.try_emplace(method(u"getErrorCode"), [](const CallArgs&, BridgeResult& r) {
    bridge::setStringResultUtf8(r, errorCodeText());
  });
  table.try_emplace(method(u"my_getCMDLine"),
                    [line = options_.command_line](const CallArgs&, BridgeResult& r) {
                      bridge::setStringResult(r, line);
                    });
}

}  // namespace veltrisko
