#!/usr/bin/env python3
"""End-to-end tests of the tray icon, its menu and its balloons.

usage: e2e_tray_test.py VELTRISKO VT_XCLOSE OUTDIR VT_SET_SETTINGS

Needs python3-gi. Each case class starts its own private session bus
(dbus-daemon) and, on it, a StatusNotifierWatcher with a host and a
notification daemon of this test's own, served on a thread; or trayer as the
XEmbed tray. The program runs under Xvfb, driven through WebKitWebDriver and
xdotool; screenshots of the menus and trays land in OUTDIR.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as shell  # noqa: E402  (helpers: environment, WebDriver, waits)
import e2e_desktop_test as desktop  # noqa: E402  (settings, program copies)

WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  </interface>
</node>"""

NOTIFICATIONS_XML = """<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>"""

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

MENU_CONFIG = "Open Veltrisko|2|Turn off protection|3|About|5|MF_SEPARATOR|0|Exit|1|"


class BusServices:
    """A private session bus; on it, optionally, a StatusNotifierWatcher that
    has a host, and a notification daemon. Both record what the program asks
    of them."""

    def __init__(self, watcher=True, notifications=True):
        # No service is started on demand: only what this test serves is there.
        self.config = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
        self.config.write(BUS_CONFIG)
        self.config.close()
        self.daemon = subprocess.Popen(["dbus-daemon", "--config-file", self.config.name,
                                        "--nofork", "--print-address"],
                                       stdout=subprocess.PIPE, text=True)
        self.address = self.daemon.stdout.readline().strip()
        self.lock = threading.Lock()
        self.items = []  # (sender, service) of registered items
        self.notes = []  # Notify arguments, by id - 1
        self.closed = []  # ids the program closed
        self.ready = threading.Event()
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        self.thread = threading.Thread(target=self._serve, args=(watcher, notifications),
                                       daemon=True)
        self.thread.start()
        if not self.ready.wait(20):
            raise AssertionError("bus services did not start")
        # The test's own connection for calls into the program's item.
        self.client = Gio.DBusConnection.new_for_address_sync(
            self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def _serve(self, watcher, notifications):
        self.context.push_thread_default()
        self.conn = Gio.DBusConnection.new_for_address_sync(
            self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        if watcher:
            info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
            self.conn.register_object("/StatusNotifierWatcher", info, self._watcher_call,
                                      self._watcher_property, None)
            self.conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus",
                                       "NameOwnerChanged", "/org/freedesktop/DBus", None,
                                       Gio.DBusSignalFlags.NONE, self._owner_changed)
            self._own("org.kde.StatusNotifierWatcher")
        if notifications:
            info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
            self.conn.register_object("/org/freedesktop/Notifications", info,
                                      self._notify_call, None, None)
            self._own("org.freedesktop.Notifications")
        self.ready.set()
        self.loop.run()

    def _own(self, name):
        self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "RequestName", GLib.Variant("(su)", (name, 4)), None,
                            Gio.DBusCallFlags.NONE, 5000, None)

    def _watcher_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            with self.lock:
                self.items.append((sender, params.unpack()[0]))
        invocation.return_value(None)

    def _watcher_property(self, conn, sender, path, iface, name):
        with self.lock:
            if name == "RegisteredStatusNotifierItems":
                return GLib.Variant("as", [s for _, s in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def _owner_changed(self, conn, sender, path, iface, signal, params):
        name, _old, new = params.unpack()
        if not new:
            with self.lock:
                self.items = [(s, n) for s, n in self.items if name not in (s, n)]

    def _notify_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            with self.lock:
                self.notes.append({"app": app, "icon": icon, "summary": summary, "body": body,
                                   "actions": actions, "timeout": timeout})
                note_id = len(self.notes)
            invocation.return_value(GLib.Variant("(u)", (note_id,)))
        elif method == "CloseNotification":
            note_id = params.unpack()[0]
            with self.lock:
                self.closed.append(note_id)
            invocation.return_value(None)
            self.conn.emit_signal(None, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "NotificationClosed",
                                  GLib.Variant("(uu)", (note_id, 3)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("test", "veltrisko", "1", "1.2")))

    def click_notification(self, note_id):
        """What a daemon does when the user clicks the bubble."""
        for signal, args in (("ActionInvoked", GLib.Variant("(us)", (note_id, "default"))),
                             ("NotificationClosed", GLib.Variant("(uu)", (note_id, 2)))):
            self.conn.emit_signal(None, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", signal, args)

    def registered(self):
        with self.lock:
            return list(self.items)

    def item_call(self, method, *args):
        sender, _ = self.registered()[0]
        self.client.call_sync(sender, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                              GLib.Variant("(ii)", args), None, Gio.DBusCallFlags.NONE, 10000, None)

    def item_property(self, name):
        sender, _ = self.registered()[0]
        reply = self.client.call_sync(sender, "/StatusNotifierItem",
                                      "org.freedesktop.DBus.Properties", "Get",
                                      GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                                      None, Gio.DBusCallFlags.NONE, 10000, None)
        return reply.unpack()[0]

    def stop(self):
        self.loop.quit()
        self.thread.join(timeout=10)
        self.daemon.terminate()
        self.daemon.wait(timeout=10)
        os.unlink(self.config.name)


class TrayCase(unittest.TestCase):
    WATCHER = True

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vt-e2e-tray-")
        cls.env, _ = shell.make_env(cls.root)
        cls.program = desktop.copy_program(cls.root)
        cls.bus = BusServices(watcher=cls.WATCHER)
        cls.env["DBUS_SESSION_BUS_ADDRESS"] = cls.bus.address
        cls.tray = cls.start_tray()
        cls.log = open(os.path.join(shell.OUTDIR, "webdriver-%s.log" % cls.__name__), "w")
        cls.wd = shell.WebDriver(cls.env, cls.log, binary=cls.program)
        shell.wait_for("page load", lambda: cls.wd.js(desktop.PAGE_READY))
        # The page's side of the tray: what it is told, and its menu.
        cls.wd.js("""
          window.vtTray = [];
          window.api_popupMenuCallback = (a) => { vtTray.push('menu:' + a); };
          window.api_popupBalloonCallback = (a) => { vtTray.push('balloon:' + a); };
          const config = arguments[0];
          window.api_getSYSMenuConfig = () => { vtTray.push('config'); return config; };""", MENU_CONFIG)
        shell.run(["xdotool", "mousemove", "700", "600"], cls.env)

    @classmethod
    def start_tray(cls):
        return None

    @classmethod
    def tearDownClass(cls):
        cls.wd.close()
        cls.log.close()
        if cls.tray is not None:
            cls.tray.terminate()
            cls.tray.wait(timeout=10)
        cls.bus.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def ext(self, name, *args):
        return self.wd.js("return window.external[arguments[0]](...arguments[1]);", name, list(args))

    def page_got(self, *events):
        """Waits until the page's tray events end with `events`."""
        return shell.wait_for("page events %s" % (events,), lambda: self.wd.js(
            "return vtTray;")[-len(events):] == list(events), timeout=20)

    def screenshot(self, name):
        path = os.path.join(shell.OUTDIR, name)
        shell.run(["import", "-window", "root", path], self.env)
        return path

    def program_windows(self):
        return set(shell.run(["xdotool", "search", "--onlyvisible", "--class", "Veltrisko"],
                             self.env).stdout.split())

    def choose_in_menu(self, open_menu, keys, shot=None):
        """Opens the menu: the page is asked first, the menu shows at the
        pointer (a new window of the program), `keys` pick from it."""
        before = self.program_windows()
        open_menu()
        self.page_got("menu:WM_CONTEXTMENU", "config")
        shell.wait_for("menu shown", lambda: self.program_windows() - before)
        if shot:
            self.screenshot(shot)
        for key in keys:
            shell.run(["xdotool", "key", key], self.env)


class StatusNotifierTray(TrayCase):
    """The icon as a StatusNotifierItem, with balloons through the daemon."""

    def test_1_icon_appears_with_the_start_picture_and_changes(self):
        self.assertIsNone(self.ext("api_showTrayIcon"))
        shell.wait_for("item registered", lambda: len(self.bus.registered()) == 1)
        self.assertEqual("veltrisko", self.bus.item_property("IconName"))
        self.assertEqual("Veltrisko", self.bus.item_property("Title"))
        self.assertEqual("Veltrisko", self.bus.item_property("ToolTip")[2])
        pixmaps = self.bus.item_property("IconPixmap")
        self.assertEqual([22, 48], [w for w, h, data in pixmaps])
        self.assertTrue(all(len(data) == 4 * w * h for w, h, data in pixmaps))
        for word, name in (("HOVER", "veltrisko-on"), ("NOTICE", "veltrisko-warning"),
                           ("UNHOVER", "veltrisko-off"), ("HOVER", "veltrisko-on")):
            with self.subTest(word=word):
                self.assertIsNone(self.ext("api_changeTrayIcon", word))
                self.assertEqual(name, self.bus.item_property("IconName"))
        for bad in (["hover"], ["HOVER", "x"], [], [300]):
            with self.subTest(bad=bad):
                self.assertEqual("bad params", self.ext("api_changeTrayIcon", *bad))
        self.assertIsNone(self.ext("api_showTrayIcon"))  # one icon at a time
        self.assertEqual(1, len(self.bus.registered()))
        self.assertEqual("veltrisko-on", self.bus.item_property("IconName"))

    def test_2_activate_and_the_menu_reach_the_page(self):
        self.ext("api_showTrayIcon")
        shell.wait_for("item registered", lambda: len(self.bus.registered()) == 1)
        self.bus.item_call("Activate", 10, 10)
        self.page_got("menu:WM_LBUTTONUP")
        menu = lambda: self.bus.item_call("ContextMenu", 700, 600)  # noqa: E731
        self.choose_in_menu(menu, ["Down", "Down", "Return"], shot="tray-menu-sni.png")
        self.page_got("config", "menu:3")  # the second item
        self.choose_in_menu(menu, ["Escape"])
        self.page_got("config", "menu:0")  # dismissed

    def test_3_balloon_shows_cut_texts_and_its_click_reaches_the_page(self):
        self.ext("api_showTrayIcon")
        shell.wait_for("item registered", lambda: len(self.bus.registered()) == 1)
        title, text = "T" * 62 + "é" + "tail", "ü" * 300
        self.assertEqual("true", self.ext("api_displayBalloon", title, text))
        self.assertEqual("bad params", self.ext("api_displayBalloon", "only a title"))
        note = shell.wait_for("notification", lambda: self.bus.notes[-1:])[0]
        self.assertEqual(title[:63], note["summary"])
        self.assertEqual(text[:255], note["body"])
        self.assertEqual(15000, note["timeout"])
        self.assertEqual("Veltrisko", note["app"])
        self.assertIn("default", note["actions"])
        note_id = len(self.bus.notes)
        # While the balloon is up the icon's clicks are consumed; its own
        # click reaches the page.
        self.bus.item_call("Activate", 10, 10)
        self.bus.item_call("ContextMenu", 10, 10)
        self.bus.click_notification(note_id)
        self.page_got("balloon:WM_LBUTTONUP")
        self.assertNotIn("menu:WM_CONTEXTMENU", self.wd.js("return vtTray;")[-3:])
        # Afterwards the icon answers again.
        self.bus.item_call("Activate", 10, 10)
        self.page_got("balloon:WM_LBUTTONUP", "menu:WM_LBUTTONUP")

    def test_4_hide_closes_the_balloon_and_delete_removes_the_icon(self):
        self.ext("api_showTrayIcon")
        shell.wait_for("item registered", lambda: len(self.bus.registered()) == 1)
        self.ext("api_displayBalloon", "Title", "Text")
        shell.wait_for("notification", lambda: self.bus.notes and
                       self.bus.notes[-1]["summary"] == "Title")
        note_id = len(self.bus.notes)
        self.assertIsNone(self.ext("api_hideBalloon"))
        shell.wait_for("closed", lambda: note_id in self.bus.closed)
        self.bus.item_call("Activate", 10, 10)
        self.page_got("menu:WM_LBUTTONUP")

        self.ext("api_displayBalloon", "Again", "Text")
        shell.wait_for("notification", lambda: self.bus.notes[-1]["summary"] == "Again")
        self.assertIsNone(self.ext("api_deleteTrayIcon"))
        shell.wait_for("item gone", lambda: self.bus.registered() == [])
        shell.wait_for("balloon closed with its icon", lambda: len(self.bus.notes) in self.bus.closed)
        self.assertEqual("true", self.ext("api_displayBalloon", "No icon", "x"))
        self.assertEqual("Again", self.bus.notes[-1]["summary"], "no balloon without an icon")
        self.ext("api_showTrayIcon")
        shell.wait_for("item back", lambda: len(self.bus.registered()) == 1)
        self.assertEqual("veltrisko", self.bus.item_property("IconName"))


class XembedTray(TrayCase):
    """No StatusNotifierWatcher: the icon goes to the XEmbed tray (trayer)."""
    WATCHER = False

    @classmethod
    def start_tray(cls):
        return subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                                 "pixel", "--width", "120", "--height", "32", "--transparent",
                                 "false", "--tint", "0x303030"], env=cls.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def icon_window(self):
        """The embedded icon: a small window named after the program."""
        for wid in shell.run(["xdotool", "search", "--onlyvisible", "--name", "^Veltrisko$"],
                             self.env).stdout.split():
            w, h = shell.client_size(self.env, int(wid))
            if w <= 64 and h <= 64:
                return wid
        return None

    def test_icon_is_embedded_and_its_clicks_reach_the_page(self):
        self.ext("api_showTrayIcon")
        wid = shell.wait_for("icon embedded", self.icon_window)
        self.screenshot("tray-xembed.png")
        shell.run(["xdotool", "mousemove", "--window", wid, "8", "8"], self.env)
        shell.run(["xdotool", "click", "--repeat", "2", "--delay", "80", "1"], self.env)
        self.page_got("menu:WM_LBUTTONUP")
        self.choose_in_menu(lambda: shell.run(["xdotool", "click", "3"], self.env), ["Escape"],
                            shot="tray-menu-xembed.png")
        self.page_got("config", "menu:0")
        self.ext("api_changeTrayIcon", "UNHOVER")
        self.screenshot("tray-xembed-off.png")
        self.ext("api_deleteTrayIcon")
        shell.wait_for("icon gone", lambda: self.icon_window() is None)


if __name__ == "__main__":
    sys.exit(shell.main(timeout=400))
