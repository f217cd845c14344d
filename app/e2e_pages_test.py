#!/usr/bin/env python3
"""End-to-end tests of the pages: the real program under Xvfb, driven through
WebKitWebDriver, with a loopback vendor server of its own and a loopback web
site reached through the program's proxy by a filtered program.

usage: e2e_pages_test.py VELTRISKO VT_XCLOSE VELTRISKO_RULES VT_SET_SETTINGS OUTDIR

The program runs from a folder of its own (rule files and exception lists live
beside it) with its own HOME and XDG folders, a proxy port chosen here and the
vendor server written into its settings before the first start. The vendor
server serves a folder written by `veltrisko-rules publish`. The filtered
program is curl under the name "firefox". The tray is real: a private session
bus with a StatusNotifier watcher and a notification daemon of the tray test's
own (python3-gi); its menu is opened through the item and chosen from with
xdotool. Screenshots of every screen in both languages go to OUTDIR as
pages-<lang>-<screen>.png.
"""
import hashlib
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

VELTRISKO, XCLOSE, RULES, SET_SETTINGS, OUTDIR = (os.path.abspath(a) for a in sys.argv[1:6])
sys.argv[1:6] = [VELTRISKO, XCLOSE, OUTDIR, SET_SETTINGS]  # what the shared helpers read
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as shell  # noqa: E402  (environment, WebDriver, waits)
import e2e_tray_test as tray  # noqa: E402  (private bus: StatusNotifier watcher, notifications)

SCREENS = {0: "protection", 1: "settings", 2: "support", 4: "about", 5: "exceptions"}
# The tray pictures by their numbers: start 128, on 300, warning 301, off 302.
ICON_START, ICON_ON, ICON_WARNING, ICON_OFF = (
    "veltrisko", "veltrisko-on", "veltrisko-warning", "veltrisko-off")
READY = "return !!document.body && document.body.getAttribute('data-ready') === '1'"


class Vendor(http.server.ThreadingHTTPServer):
    """Serves a published folder; records every request; answers the posts."""
    daemon_threads = True

    def __init__(self, folder):
        self.folder = folder
        self.requests = []  # (method, path, body)
        self.overrides = {}  # path -> (status, body) replacing the folder's file
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), VendorHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def seen(self, method, prefix):
        with self.lock:
            return [r for r in self.requests if r[0] == method and r[1].startswith(prefix)]


class VendorHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, kind="text/plain; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        with self.server.lock:
            self.server.requests.append(("GET", self.path, b""))
            override = self.server.overrides.get(path)
        if override:
            return self.answer(*override)
        file = os.path.join(self.server.folder, path.lstrip("/"))
        if not os.path.isfile(file):
            return self.answer(404, b"not here")
        with open(file, "rb") as f:
            self.answer(200, f.read(), "application/octet-stream")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with self.server.lock:
            self.server.requests.append(("POST", self.path, body))
        if self.path == "/support/mail":
            return self.answer(200, "Thank you! <b>We answer within a day.</b>".encode())
        self.answer(200, b"ok")


class Site(http.server.ThreadingHTTPServer):
    """The web site a browser visits: every path answers 200 with its name."""
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), SiteHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class SiteHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = ("content of " + self.path).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def publish(folder, version, lists):
    r = subprocess.run([RULES, "publish", "--out", folder, "--version", str(version)] + lists,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


class Pages(unittest.TestCase):
    """One program; the cases run in order and share it."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vt-e2e-pages-")
        cls.env, cls.browser_record = shell.make_env(cls.root)
        cls.prog = os.path.join(cls.root, "prog")
        os.makedirs(cls.prog)
        cls.program = os.path.join(cls.prog, "veltrisko")
        shutil.copy2(VELTRISKO, cls.program)
        # A filtered program: curl under a browser's name.
        os.makedirs(os.path.join(cls.root, "browser"))
        cls.firefox = os.path.join(cls.root, "browser", "firefox")
        shutil.copy2(shutil.which("curl"), cls.firefox)

        lists = os.path.join(cls.root, "lists")
        os.makedirs(lists)
        cls.list_v1 = os.path.join(lists, "v1.txt")
        cls.list_v2 = os.path.join(lists, "v2.txt")
        with open(cls.list_v1, "w") as f:
            f.write("/banner/*\n")
        with open(cls.list_v2, "w") as f:
            f.write("/banner/*\n/promo/*\n")
        cls.site_folder = os.path.join(cls.root, "vendor")
        publish(cls.site_folder, 1, [cls.list_v1])
        cls.vendor = Vendor(cls.site_folder)
        cls.site = Site()
        cls.proxy_port = shell.free_port()

        r = subprocess.run([SET_SETTINGS, "proxy_port=%d" % cls.proxy_port,
                            "transparent_port=%d" % shell.free_port(),
                            "updateServer=" + cls.vendor.url, "lang=en"],
                           env=cls.env, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        cls.bus = tray.BusServices()
        cls.env["DBUS_SESSION_BUS_ADDRESS"] = cls.bus.address
        shell.run(["xdotool", "mousemove", "700", "600"], cls.env)  # where the menu opens
        cls.log = open(os.path.join(OUTDIR, "webdriver-pages.log"), "w")
        cls.wd = shell.WebDriver(cls.env, cls.log, binary=cls.program)
        shell.wait_for("page ready", lambda: cls.wd.js(READY), timeout=30)

    @classmethod
    def tearDownClass(cls):
        cls.wd.close()
        cls.log.close()
        cls.bus.stop()
        cls.vendor.shutdown()
        cls.vendor.server_close()
        cls.site.shutdown()
        cls.site.server_close()
        shutil.rmtree(cls.root, ignore_errors=True)

    # ---- helpers

    def fetch(self, path):
        """The status code the filtered program gets for `path` on the site."""
        r = subprocess.run([self.firefox, "-q", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                            "--max-time", "10", "--noproxy", "", "-x",
                            "http://127.0.0.1:%d" % self.proxy_port,
                            "http://127.0.0.1:%d%s" % (self.site.server_address[1], path)],
                           env=self.env, capture_output=True, text=True, timeout=30)
        return r.stdout.strip()

    def wait_status(self, path, status, timeout=10):
        shell.wait_for("%s answered %s" % (path, status),
                       lambda: self.fetch(path) == status, timeout=timeout, step=0.3)

    def setting(self, name):
        return self.wd.js("return getSetting(arguments[0], '<missing>');", name)

    def text(self, element_id):
        return self.wd.js("return document.getElementById(arguments[0]).textContent;", element_id)

    def visible(self):
        return self.wd.js("return window.external.my_isVisible();") == "true"

    def icon(self):
        """The tray picture shown, read from the item on the bus."""
        return self.bus.item_property("IconName")

    def wait_icon(self, name):
        shell.wait_for("tray picture " + name, lambda: self.icon() == name, timeout=10, step=0.05)

    def choose_in_tray_menu(self, downs):
        """Right click on the icon: the page's menu opens at the pointer (a
        new window of the program); the item `downs` places down is chosen."""
        def windows():
            return set(shell.run(["xdotool", "search", "--onlyvisible", "--class", "Veltrisko"],
                                 self.env).stdout.split())
        before = windows()
        self.bus.item_call("ContextMenu", 700, 600)
        shell.wait_for("tray menu shown", lambda: windows() - before)
        for key in ["Down"] * downs + ["Return"]:
            shell.run(["xdotool", "key", key], self.env)

    def screenshot(self, name):
        """What the user sees: the main window as the screen shows it."""
        wid = shell.window_ids(self.env)[0]
        x, y = shell.window_origin(self.env, wid)
        width, height = shell.client_size(self.env, wid)
        shell.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y),
                   "+repage", os.path.join(OUTDIR, name)], self.env)

    # ---- cases

    def test_01_first_start_shows_the_window_with_protection_on_and_blocks(self):
        self.assertTrue(self.visible())
        shell.wait_for("tray icon", lambda: len(self.bus.registered()) == 1)
        self.assertEqual(ICON_START, self.icon(), "the start-up picture")
        self.assertEqual("true", self.setting("antibanner"), "written on at the first start")
        self.assertEqual("true", self.setting("antifish"))
        self.assertEqual("true", self.wd.js(
            "return document.getElementById('protection-switch').getAttribute('aria-checked');"))
        self.assertEqual("Protection is on", self.text("protection-state"))
        self.assertFalse(self.wd.js("return document.getElementById('screen-0').hidden;"))
        # Only the program's own scripts run: no eval, no inline script.
        self.assertEqual(["refused", "refused"], self.wd.js("""
          const out = [];
          try { eval('1'); out.push('ran'); } catch (e) { out.push('refused'); }
          const s = document.createElement('script');
          s.textContent = 'window.vtInline = 1;';
          document.head.appendChild(s);
          out.push(window.vtInline ? 'ran' : 'refused');
          return out;"""))
        # The rule check found no rules beside the program: all three came in.
        shell.wait_for("rules version 1", lambda: self.setting("vb") == "1", timeout=20)
        self.assert_rules_as_published()
        self.wait_status("/banner/ad.js", "204")
        self.assertEqual("200", self.fetch("/page.html"))

    def assert_rules_as_published(self):
        """The three rule files beside the program are the server's, whole."""
        for name, path in (("urlbase_b.dat.enc", "rules/url_block/aes"),
                           ("urlbase_a.dat.enc", "rules/url_allow/aes"),
                           ("htmlbase_b.dat.enc", "rules/html_block/aes")):
            self.assertEqual(read(os.path.join(self.site_folder, path)),
                             read(os.path.join(self.prog, name)), name)
        self.assertEqual([], [n for n in os.listdir(self.prog) if n.endswith(".download")])

    def test_02_protection_switch_writes_both_settings_and_the_filter_follows(self):
        for on, picture, status in ((False, ICON_OFF, "200"), (True, ICON_ON, "204")):
            with self.subTest(on=on):
                before = self.icon()
                clicked = time.monotonic()
                self.wd.click("#protection-switch")
                shown = self.icon()
                if time.monotonic() - clicked < 0.8:
                    self.assertEqual(before, shown, "the icon changes a second later, not at once")
                value = "true" if on else "false"
                self.assertEqual(value, self.setting("antibanner"))
                self.assertEqual(value, self.setting("antifish"))
                self.assertEqual("Protection is on" if on else "Protection is off",
                                 self.text("protection-state"))
                self.wait_icon(picture)
                self.assertGreaterEqual(time.monotonic() - clicked, 0.95,
                                        "the icon changes a second after the click")
                self.wait_status("/banner/ad.js", status)

    def test_03_counters_follow_blocked_requests_after_a_refresh(self):
        def shown():
            return int(self.text("count-blocked").replace(",", "").replace("\u00a0", ""))
        self.wd.js("refreshStatistics();")
        before = shown()
        for _ in range(3):
            self.assertEqual("204", self.fetch("/banner/counted.js"))
        self.assertEqual(before, shown(), "the page shows what it read at the last refresh")
        self.wd.js("refreshStatistics();")
        self.assertGreaterEqual(shown(), before + 3)

    def test_04_exceptions_let_a_site_through_and_refuse_duplicates(self):
        path = os.path.join(self.prog, "white_list_antibanner.txt")
        self.wd.js("showScreen(5); document.getElementById('host-field').value = '';")
        for typed, note in (("not a host", "Enter a site address such as example.com."),):
            self.wd.js("document.getElementById('host-field').value = arguments[0];"
                       "document.getElementById('exc-add').click();", typed)
            self.assertEqual(note, self.text("status-line"))
            self.assertIsNone(read(path))
        # Typed as a person would, with the scheme and a path; Enter adds.
        field = self.wd.call("POST", "/session/%s/element" % self.wd.session,
                             {"using": "css selector", "value": "#host-field"})[shell.ELEMENT]
        self.assertEqual("not a host", self.wd.js(
            "return document.getElementById('host-field').value;"), "kept for correction")
        self.wd.call("POST", "/session/%s/element/%s/clear" % (self.wd.session, field), {})
        self.wd.call("POST", "/session/%s/element/%s/value" % (self.wd.session, field),
                     {"text": "HTTP://127.0.0.1/some/page\ue007"})
        shell.wait_for("entry listed", lambda: self.wd.js(
            "return listedHosts('0');") == ["127.0.0.1"])
        self.assertEqual(b"127.0.0.1\r\n", read(path))
        self.wait_status("/banner/ad.js", "200")

        # The same host again: nothing happens, nothing is said.
        self.wd.js("showNote('marker');")
        self.wd.js("document.getElementById('host-field').value = '127.0.0.1';"
                   "document.getElementById('exc-add').click();")
        self.assertEqual(["127.0.0.1"], self.wd.js("return listedHosts('0');"))
        self.assertEqual("marker", self.text("status-line"))
        self.assertEqual(b"127.0.0.1\r\n", read(path))

        # Removing it blocks the site again.
        self.wd.click("#exc-list-0 .exc-item")
        self.wd.click("#exc-remove")
        self.assertEqual([], self.wd.js("return listedHosts('0');"))
        self.assertEqual(b"", read(path))
        self.wait_status("/banner/ad.js", "204")

    def rule_check(self):
        """Runs the page's rule check and waits until it has asked the server."""
        before = len(self.vendor.seen("GET", "/rules/ver"))
        self.wd.js("checkRules();")
        shell.wait_for("version asked", lambda: len(self.vendor.seen("GET", "/rules/ver")) > before)

    def test_05_rule_check_installs_newer_rules_and_ignores_bad_answers(self):
        publish(self.site_folder, 2, [self.list_v2])
        self.assertEqual("200", self.fetch("/promo/x.js"))
        self.rule_check()
        shell.wait_for("rules version 2", lambda: self.setting("vb") == "2", timeout=20)
        self.assert_rules_as_published()
        self.wait_status("/promo/x.js", "204")
        installed = read(os.path.join(self.prog, "urlbase_b.dat.enc"))

        # Answers that are not a version, and a version whose files do not all
        # come: nothing changes, and nothing of the answer runs.
        publish(self.site_folder, 3, [self.list_v1])
        bad_answers = [
            (200, b"{version: 3, x: (window.vtRan = 1)}"),
            (200, b"window.vtRan = 1; ({version: 3})"),
            (200, b"<html>maintenance</html>"),
            (500, b"{\"version\": 3}"),
        ]
        for status, body in bad_answers:
            with self.subTest(answer=body):
                self.vendor.overrides["/rules/ver"] = (status, body)
                downloads = len(self.vendor.seen("GET", "/rules/url_block"))
                self.rule_check()
                time.sleep(1.0)
                self.assertEqual(downloads, len(self.vendor.seen("GET", "/rules/url_block")))
                self.assertEqual("2", self.setting("vb"))
                self.assertIsNone(self.wd.js("return window.vtRan === undefined ? null : 1;"))
        self.vendor.overrides = {"/rules/html_block/aes": (404, b"gone")}
        self.rule_check()
        shell.wait_for("html base asked", lambda: self.vendor.seen("GET", "/rules/html_block"))
        time.sleep(1.0)
        self.vendor.overrides = {}
        self.assertEqual("2", self.setting("vb"))
        self.assertEqual(installed, read(os.path.join(self.prog, "urlbase_b.dat.enc")))
        self.assertEqual([], [n for n in os.listdir(self.prog) if n.endswith(".download")])
        self.assertEqual("204", self.fetch("/promo/x.js"))

    def test_06_tray_menu_items_and_balloon(self):
        self.wd.js("window.external.my_showWindow();")
        self.assertEqual("Minimize|2|Turn off protection|3|About|5|MF_SEPARATOR|0|Exit|1|",
                         self.wd.js("return api_getSYSMenuConfig('');"))
        self.wd.js("showScreen(1); api_popupMenuCallback('2');")
        self.assertFalse(self.visible())
        self.assertTrue(self.wd.js("return api_getSYSMenuConfig('').startsWith('Open Veltrisko|2|');"))
        self.wd.js("api_popupMenuCallback('WM_LBUTTONUP');")
        self.assertTrue(self.visible())
        self.assertFalse(self.wd.js("return document.getElementById('screen-0').hidden;"))
        self.wd.js("window.external.my_hideWindow(); api_popupMenuCallback('3');")
        self.assertTrue(self.visible())
        self.assertEqual("false", self.setting("antibanner"))
        self.assertIn("Turn on protection|3|", self.wd.js("return api_getSYSMenuConfig('');"))
        self.wait_status("/banner/ad.js", "200")
        self.wd.js("api_popupMenuCallback('3');")
        self.assertEqual("true", self.setting("antibanner"))
        self.wd.js("my_errorShow('002');")
        self.assertEqual("Not protected", self.text("title-state"), "the filter is not running")
        self.wd.js("api_popupMenuCallback('5');")
        self.assertFalse(self.wd.js("return document.getElementById('screen-4').hidden;"))
        self.assertFalse(self.wd.js("return g_view.isPanelShown();"), "callbacks hide the panel")
        for dismissed in ("0", "WM_CONTEXTMENU"):
            self.wd.js("api_popupMenuCallback(arguments[0]);", dismissed)
            self.assertTrue(self.visible())
            self.assertEqual("true", self.setting("antibanner"))
        self.wd.js("window.external.my_hideWindow(); api_popupBalloonCallback('WM_LBUTTONUP');")
        self.assertTrue(self.visible())
        self.wd.js("g.errorCode = ''; updateProtectionView();")

    def test_06a_the_tray_menu_and_icon_drive_the_program(self):
        # The menu: 2 "Minimize" / "Open Veltrisko", 3 protection, 5 about,
        # a separator, 1 "Exit" (test_09).
        self.wd.js("window.external.my_showWindow(); showScreen(1);")
        self.choose_in_tray_menu(1)
        shell.wait_for("window hidden", lambda: not self.visible())
        self.choose_in_tray_menu(1)
        shell.wait_for("window shown", self.visible)
        self.assertFalse(self.wd.js("return document.getElementById('screen-0').hidden;"))

        for on, picture, status in ((False, ICON_OFF, "200"), (True, ICON_ON, "204")):
            with self.subTest(protection=on):
                self.wd.js("window.external.my_hideWindow();")
                self.choose_in_tray_menu(2)
                shell.wait_for("window shown", self.visible)
                self.assertEqual("true" if on else "false", self.setting("antibanner"))
                self.assertEqual("true" if on else "false", self.setting("antifish"))
                self.wait_icon(picture)
                self.wait_status("/banner/ad.js", status)

        self.wd.js("window.external.my_hideWindow();")
        self.choose_in_tray_menu(3)
        shell.wait_for("window shown", self.visible)
        self.assertFalse(self.wd.js("return document.getElementById('screen-4').hidden;"))

        # A double click (the item's Activate) shows and hides the window.
        self.wd.js("showScreen(5);")
        self.bus.item_call("Activate", 10, 10)
        shell.wait_for("window hidden", lambda: not self.visible())
        self.bus.item_call("Activate", 10, 10)
        shell.wait_for("window shown", self.visible)
        self.assertFalse(self.wd.js("return document.getElementById('screen-0').hidden;"))

    def test_06b_a_balloon_click_shows_the_window(self):
        # The filter's error while the window is hidden comes as a balloon
        # that says what to do; its click brings the window with the panel.
        self.wd.js("window.external.my_hideWindow();")
        notes = len(self.bus.notes)
        self.wd.js("my_errorShow('002');")  # as the main window does on the filter's report
        note = shell.wait_for("balloon", lambda: self.bus.notes[notes:])[0]
        self.assertEqual("Veltrisko is not protecting you", note["summary"])
        self.assertEqual("Filter was not initialized. Restart Veltrisko. If this happens again, "
                         "write to support.", note["body"])
        self.wait_icon(ICON_WARNING)
        self.assertFalse(self.visible())
        self.bus.click_notification(notes + 1)
        shell.wait_for("window shown", self.visible)
        self.assertTrue(self.wd.js("return g_view.isPanelShown();"))
        self.wd.js("g.errorCode = ''; g_view.hidePanel(); updateProtectionView();")

    def test_07_support_form_and_suspect_upload_post_to_the_vendor(self):
        self.wd.js("showScreen(2);")
        self.wd.js("""
          document.getElementById('support-mail').value = 'not-an-address';
          document.getElementById('support-subject').value = 'Ads on a news site';
          document.getElementById('support-message').value = 'A banner & a video still show.';
          document.getElementById('support-send').click();""")
        self.assertEqual("Enter a valid e-mail address.", self.text("support-note"))
        self.assertEqual([], self.vendor.seen("POST", "/support/mail"))
        self.wd.js("""
          document.getElementById('support-mail').value = 'user@example.org';
          document.getElementById('support-send').click();""")
        posted = shell.wait_for("mail posted", lambda: self.vendor.seen("POST", "/support/mail"))
        fields = urllib.parse.parse_qs(posted[0][2].decode())
        self.assertEqual({"lang": ["en"], "userMail": ["user@example.org"],
                          "userMessTitle": ["Ads on a news site"],
                          "userMess": ["A banner & a video still show."]},
                         {k: v for k, v in fields.items() if k != "sign"})
        key = self.wd.js("return window.external.my_getHashKey();")
        self.assertEqual(hashlib.md5(("en" "user@example.org" "Ads on a news site"
                                      "A banner & a video still show." + key).encode()).hexdigest(),
                         fields["sign"][0])
        shell.wait_for("answer shown", lambda: not self.wd.js(
            "return document.getElementById('support-answer').hidden;"))
        self.assertEqual("Thank you! <b>We answer within a day.</b>", self.text("support-answer"))
        self.assertTrue(self.wd.js("return document.getElementById('support-form').hidden;"))

        report = '{"urls": ["http://x.example/a.js?q=1&r=2"]}'
        self.wd.js("api_uploadSuspectedScripts(arguments[0]);", report)
        posted = shell.wait_for("report posted", lambda: self.vendor.seen("POST", "/suspect"))
        self.assertEqual([report], urllib.parse.parse_qs(posted[0][2].decode())["data"])

    OVERFLOW = """
      const out = [];
      const W = window.innerWidth, H = window.innerHeight;
      for (const e of document.querySelectorAll('body *')) {
        if (e.closest('[hidden]') || e.closest('.sprite')) continue;
        const r = e.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        const name = e.tagName + (e.id ? '#' + e.id : '') + (e.className && e.className.baseVal === undefined ? '.' + e.className : '');
        if (r.left < -1 || r.top < -1 || r.right > W + 1 || r.bottom > H + 1) out.push(name + ' outside');
        const s = getComputedStyle(e);
        const clips = s.overflowX !== 'visible' || s.overflowY !== 'visible';
        if (clips && (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1)
            && e.tagName !== 'UL' && e.tagName !== 'TEXTAREA') out.push(name + ' cut');
        if (e.children.length === 0 && e.textContent.trim() && e.scrollWidth > e.clientWidth + 1
            && s.display !== 'inline') out.push(name + ' text wider than its box');
      }
      if (document.documentElement.scrollWidth > W || document.documentElement.scrollHeight > H)
        out.push('page scrolls');
      return out;"""

    def test_08_every_screen_in_both_languages_fits_806_by_517(self):
        for lang in ("en", "ru"):
            # Chosen on the settings screen, which comes back after the reload.
            self.wd.js("showScreen(1); window.vtOld = 1;"
                       "document.querySelector('.lang[data-lang=\"' + arguments[0] + '\"]').click();",
                       lang)

            def reloaded():
                try:
                    return self.wd.js("return window.vtOld === undefined && " + READY[7:] +
                                      " && document.fonts.status === 'loaded';")
                except AssertionError:
                    return False  # the document is being replaced
            shell.wait_for("reloaded in " + lang, reloaded, timeout=30)
            self.assertEqual(lang, self.wd.js("return document.documentElement.lang;"))
            self.assertEqual([False, "res://veltrisko/index.html"], self.wd.js(
                "return [document.getElementById('screen-1').hidden, location.href];"))
            self.assertEqual([806, 517], self.wd.js("return [window.innerWidth, window.innerHeight];"))
            self.wd.js("g.errorCode = ''; g_view.hidePanel(); showNote('');"
                       "document.getElementById('host-field').value = 'ads.example.org';")
            self.wd.js("""for (const h of ['news.example.com', 'shop.пример.рф', 'video.example.net'])
                            if (readExceptions('0').indexOf(h) < 0) ext('my_addExeptionList', ['0', h]);""")
            for number, name in SCREENS.items():
                with self.subTest(lang=lang, screen=name):
                    self.wd.js("showScreen(arguments[0]); updateStatus();", number)
                    if number == 5:
                        self.wd.js("document.querySelector('#exc-list-0 .exc-item').click();")
                    self.assertEqual([], self.wd.js(self.OVERFLOW))
                    time.sleep(0.3)
                    self.screenshot("pages-%s-%d-%s.png" % (lang, number, name))
            with self.subTest(lang=lang, screen="error panel"):
                self.wd.js("showScreen(0); my_errorShow('001');")
                self.assertEqual([], self.wd.js(self.OVERFLOW))
                time.sleep(0.3)
                self.screenshot("pages-%s-error.png" % lang)
                self.wd.js("g_view.hidePanel();")
                self.assertEqual([], self.wd.js(self.OVERFLOW))
                self.screenshot("pages-%s-status-error.png" % lang)
                self.wd.js("g.errorCode = ''; updateProtectionView();")

    def test_08a_tab_goes_round_the_window_and_the_panel(self):
        def press(*keys):
            down = [{"type": "keyDown", "value": k} for k in keys]
            up = [{"type": "keyUp", "value": k} for k in reversed(keys)]
            self.wd.call("POST", "/session/%s/actions" % self.wd.session, {"actions": [
                {"type": "key", "id": "keys", "actions": down + up}]})
            return self.wd.js("return document.activeElement.id;")
        tab, shift = "\ue004", "\ue008"
        self.wd.js("showScreen(0); document.getElementById('protection-switch').focus();")
        self.assertEqual("brand", press(tab), "from the last control to the first")
        self.assertEqual("protection-switch", press(shift, tab), "and back")
        self.wd.js("my_errorShow('003');")
        self.assertEqual("panel-close", self.wd.js("return document.activeElement.id;"))
        self.assertEqual("panel-copy", press(tab))
        self.assertEqual("panel-close", press(tab), "the panel keeps the focus while it is up")
        self.assertEqual("panel-copy", press(shift, tab))
        self.wd.js("g.errorCode = ''; g_view.hidePanel(); updateProtectionView();")

    def test_09_exit_from_the_tray_menu_ends_the_program(self):
        def running():
            return shell.pids_of(self.program)
        self.assertEqual(1, len(running()))
        self.assertEqual(1, len(self.bus.registered()))
        self.choose_in_tray_menu(4)  # "Exit", below the separator
        shell.wait_for("icon removed", lambda: self.bus.registered() == [], timeout=20)
        shell.wait_for("program ended", lambda: not running(), timeout=20)


class AutoStart(unittest.TestCase):
    """The program started as the login starts it, with the tray on a bus of
    its own; no WebDriver: what a user sees is the screen and the tray."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vt-e2e-pages-")
        self.env, _ = shell.make_env(self.root)
        folder = os.path.join(self.root, "vendor")
        small_list = os.path.join(self.root, "list.txt")
        with open(small_list, "w") as f:
            f.write("/banner/*\n")
        publish(folder, 1, [small_list])
        self.vendor = Vendor(folder)
        self.bus = tray.BusServices()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        prog = os.path.join(self.root, "prog")
        os.makedirs(prog)
        self.program = os.path.join(prog, "veltrisko")
        shutil.copy2(VELTRISKO, self.program)
        self.proc = None

    def tearDown(self):
        if self.proc is not None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.bus.stop()
        self.vendor.shutdown()
        self.vendor.server_close()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, proxy_port):
        subprocess.run([SET_SETTINGS, "proxy_port=%d" % proxy_port,
                        "transparent_port=%d" % shell.free_port(), "lang=en",
                        "updateServer=" + self.vendor.url], env=self.env, check=True, timeout=30)
        self.proc = subprocess.Popen([self.program, "is_autoruned"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The page puts the icon up while it starts.
        shell.wait_for("tray icon", lambda: len(self.bus.registered()) == 1, timeout=30)

    def shown_windows(self):
        return shell.run(["xdotool", "search", "--onlyvisible", "--classname", "Veltrisko"],
                         self.env).stdout.split()

    def test_is_autoruned_keeps_the_window_hidden(self):
        self.start(shell.free_port())
        self.assertEqual("veltrisko", self.bus.item_property("IconName"), "the start-up picture")
        # The page asks for the rule version while it starts; it has set up
        # (and not shown) the window soon after.
        shell.wait_for("page started", lambda: self.vendor.seen("GET", "/rules/ver"), timeout=30)
        shell.wait_for("window", lambda: shell.run(
            ["xdotool", "search", "--classname", "Veltrisko"], self.env).stdout.split())
        time.sleep(1.5)
        self.assertEqual([], self.shown_windows())
        self.assertIsNone(self.proc.poll())
        self.assertEqual([], self.bus.notes, "no balloon")

    def test_a_balloon_click_shows_the_window(self):
        # The proxy's port is taken: the filter cannot start ("001"); the
        # hidden program says so in a balloon, whose click shows the window.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            self.start(taken.getsockname()[1])
            note = shell.wait_for("balloon", lambda: self.bus.notes[:1], timeout=30)[0]
            self.assertEqual("Veltrisko is not protecting you", note["summary"])
            self.assertTrue(note["body"].startswith("Driver is not launched. "), note["body"])
            shell.wait_for("warning picture", lambda: self.bus.item_property("IconName") ==
                           "veltrisko-warning")
            self.assertEqual([], self.shown_windows())
            self.bus.click_notification(1)
            wid = shell.wait_for("window shown", self.shown_windows)[0]
            # What the user sees: the page with its error panel, painted.
            shot = os.path.join(OUTDIR, "autostart-balloon-click.png")
            shell.wait_for("page painted", lambda: shell.painted(self.env, int(wid), shot),
                           timeout=15, step=0.3)


def main():
    os.makedirs(OUTDIR, exist_ok=True)
    # The command line as given: the shared helpers' view of it was rewritten above.
    return shell.run_tests(400, [sys.argv[0], VELTRISKO, XCLOSE, RULES, SET_SETTINGS, OUTDIR])


if __name__ == "__main__":
    sys.exit(main())
