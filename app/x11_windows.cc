/*
 * Finds top-level X windows by WM_CLASS and asks one to close the way a window manager would.
 * findByClass walks the root's children and one level below them, using hasClass to keep real
 * windows of the class. closeTopLevelByClass sends WM_DELETE_WINDOW to the first match, waits, and
 * searches again to see whether any window of the class remains. A temporary error handler absorbs
 * errors from windows that vanish in between.
 */
#include "app/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>
#include <vector>

namespace veltrisko {
namespace {

// A real window of that class (GTK's client-leader window carries the class
// and protocols too, but is an input-only stand-in).
bool hasClass(Display* display, Window w, const std::string& wm_class) {
  XWindowAttributes attrs{};
  // A zero status means the window could not be queried, for example because it is already gone.
  if (XGetWindowAttributes(display, w, &attrs) == 0 || attrs.c_class != InputOutput) return false;
  XClassHint hint{};
  if (XGetClassHint(display, w, &hint) == 0) return false;
  // Either half of the class hint may match, so a window whose res_name is "term" and res_class
  // "Term" is found by either string.
  bool match = (hint.res_name != nullptr && wm_class == hint.res_name) ||
               (hint.res_class != nullptr && wm_class == hint.res_class);
  // XGetClassHint allocates both strings, so each is freed once it has been compared.
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return match;
}

// Top-level client windows: the root's children, and one level below them
// for window managers that reparent their clients into frames.
std::vector<Window> findByClass(Display* display, const std::string& wm_class) {
  std::vector<Window> found;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return found;
  for (unsigned i = 0; i < count; ++i) {
    if (hasClass(display, children[i], wm_class)) {
      found.push_back(children[i]);
      // A matching child is not searched further, so a frame and its client are not both listed.
      continue;
    }
    Window r = 0, p = 0, *inner = nullptr;
    unsigned n = 0;
    if (XQueryTree(display, children[i], &r, &p, &inner, &n) != 0) {
      for (unsigned j = 0; j < n; ++j)
        if (hasClass(display, inner[j], wm_class)) found.push_back(inner[j]);
      if (inner != nullptr) XFree(inner);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Returning 0 lets Xlib carry on instead of falling back to its default handler, which ends the
// process.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<bool> closeTopLevelByClass(const std::string& display_name,
                                         const std::string& wm_class,
                                         std::chrono::milliseconds wait) {
  // An empty name opens the display named by the DISPLAY environment variable.
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (display == nullptr) return std::nullopt;
  // A window may vanish between the search and the message.
  XErrorHandler old = XSetErrorHandler(&ignoreErrors);
  std::vector<Window> windows = findByClass(display, wm_class);
  bool result = false;
  if (!windows.empty()) {
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = windows.front();
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(del);
    ev.xclient.data.l[1] = CurrentTime;
    // Only the first match is asked to close, but the later search counts every window of the
    // class. A second window of the same class therefore makes the result false.
    XSendEvent(display, windows.front(), False, NoEventMask, &ev);
    XSync(display, False);
    std::this_thread::sleep_for(wait);
    result = findByClass(display, wm_class).empty();
  }
  // Syncing before the old handler is restored makes any error still in flight reach ignoreErrors.
  XSync(display, False);
  XSetErrorHandler(old);
  XCloseDisplay(display);
  return result;
}

}  // namespace veltrisko
