#!/usr/bin/env python3
"""End-to-end tests of the desktop program under Xvfb.

usage: e2e_test.py VELTRISKO VT_XCLOSE OUTDIR [VT_SET_SETTINGS]

Starts its own X server (xvfb-run), drives the program through
WebKitWebDriver (--automation) and xdotool, and leaves a screenshot in
OUTDIR. Every instance gets its own HOME and XDG folders and, with
VT_SET_SETTINGS, a proxy port of its own (other programs may hold the default).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
import vt_e2e  # noqa: E402
# The shared helpers, for this script and the ones that import it.
from vt_e2e import (ELEMENT, children, free_port, pids_of, run_tests, stays,  # noqa: E402,F401
                    user_env, wait_for)

VELTRISKO, XCLOSE, OUTDIR = (os.path.abspath(a) for a in sys.argv[1:4])
SET_SETTINGS = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None


def make_env(root):
    """A user of the test's own under `root`, without a session bus, whose
    default browser records the addresses it is given; with SET_SETTINGS, a
    proxy port of its own. The environment and the record file."""
    env = user_env(root)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    # A fake default browser that records the address it was given.
    record = os.path.join(root, "browser.txt")
    script = os.path.join(root, "fake-browser.sh")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> %s\n' % record)
    os.chmod(script, 0o755)
    apps = os.path.join(root, "data", "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % script)
    for folder in (os.path.join(root, "config"), apps):
        with open(os.path.join(folder, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                    "x-scheme-handler/https=fake-browser.desktop\n")
    if SET_SETTINGS:
        subprocess.run([SET_SETTINGS, "proxy_port=%d" % free_port(),
                        "transparent_port=%d" % free_port()], env=env, check=True, timeout=30)
    return env, record


def run(args, env, timeout=30):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)


class WebDriver(vt_e2e.WebDriver):
    """The program of the command line unless told another."""

    def __init__(self, env, log, binary=None, args=()):
        super().__init__(env, log, binary or VELTRISKO, args)


def window_ids(env):
    """The program's real windows: not GTK's 10 x 10 leader window, nor the
    tray icon's small one."""
    r = run(["xdotool", "search", "--classname", "Veltrisko"], env)
    return [int(wid) for wid in r.stdout.split() if max(client_size(env, int(wid))) > 64]


def client_size(env, wid):
    info = run(["xwininfo", "-id", str(wid)], env).stdout
    fields = dict(line.strip().split(":", 1) for line in info.splitlines() if ":" in line)
    return int(fields["Width"]), int(fields["Height"])


def window_origin(env, wid):
    info = run(["xwininfo", "-id", str(wid)], env).stdout
    fields = dict(line.strip().split(":", 1) for line in info.splitlines() if ":" in line)
    return int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])


def painted(env, wid, path):
    """Takes a screenshot of the screen into `path`; true once the window
    shows its page with text: the program's name in the title strip gives
    that spot many shades, where an empty frame or a page whose font has not
    come yet has one or two."""
    run(["import", "-window", "root", path], env)
    x, y = window_origin(env, wid)
    shades = run(["convert", path, "-crop", "120x30+%d+%d" % (x + 56, y + 13), "+repage",
                  "-format", "%k", "info:"], env).stdout.strip()
    return shades.isdigit() and int(shades) > 20


def web_process_of(pid):
    found = children(pid, "WebKitWebProcess")
    return found[0] if found else None


class ShellUnderWebDriver(unittest.TestCase):
    """One program instance driven through WebDriver; the cases share it."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vt-e2e-")
        cls.env, cls.browser_record = make_env(cls.root)
        cls.log = open(os.path.join(OUTDIR, "webdriver.log"), "w")
        cls.wd = WebDriver(cls.env, cls.log)
        wait_for("page load", lambda: cls.wd.js(
            "return document.readyState === 'complete' && document.body.getAttribute('data-ready') === '1'"))
        cls.wid = wait_for("main window", lambda: window_ids(cls.env))[0]

    @classmethod
    def tearDownClass(cls):
        cls.wd.close()
        cls.log.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_01_synchronous_calls_answer_their_texts(self):
        r = self.wd.js("""
          const ext = window.external, out = {};
          out.visible = ext.my_isVisible();
          out.cmdProperty = '' + ext.my_getCMDLine;
          out.cmdEquals = ext.my_getCMDLine == '';
          out.hideResult = typeof ext.my_WindowBorderRemove();
          out.fractional = ext.my_resize(800.5, 600);
          out.single = ext.my_resize(806);
          out.textArg = ext.my_closeWindow(5);
          out.noSuchClass = ext.my_closeWindow('NoSuchWindowClass');
          out.panel = ext.my_getPanelStartHeight();
          out.error = ext.getErrorCode();
          for (const name of ['my_WriteFile', 'my_sendTruePath']) {
            try { ext[name]('x'); out[name] = 'no error'; } catch (e) { out[name] = 'error'; }
          }
          out.readMissing = ext.my_readFile('/nonexistent/veltrisko-e2e');
          return out;""")
        self.assertEqual("true", r["visible"])
        self.assertEqual("", r["cmdProperty"])
        self.assertTrue(r["cmdEquals"])
        self.assertEqual("undefined", r["hideResult"])
        self.assertEqual("bad params", r["fractional"])
        self.assertEqual("bad params", r["single"])
        self.assertEqual("bad params", r["textArg"])
        self.assertEqual("false", r["noSuchClass"])
        self.assertEqual("0", r["panel"])
        self.assertEqual("", r["error"])
        self.assertEqual("error", r["my_WriteFile"], "unknown name")
        self.assertEqual("error", r["my_sendTruePath"], "known name without a method")
        self.assertEqual("", r["readMissing"], "the file family is registered")

    def test_02_resize_after_border_removal_sizes_the_client_area(self):
        for w, h, expect in ((700, 400, (700, 400)), (-1, 450, (700, 450)), (806, 517, (806, 517))):
            with self.subTest(size=(w, h)):
                self.assertEqual("true", self.wd.js(
                    "window.external.my_WindowBorderRemove();"
                    "return window.external.my_resize(arguments[0], arguments[1]);", w, h))
                wait_for("size %s" % (expect,), lambda: client_size(self.env, self.wid) == expect)

    def test_03_second_instances_hand_over_their_command_lines(self):
        self.wd.js("window.vtReceived = []; api_CMDLineCallback = function (t) { vtReceived.push(t); };")
        long_line = "".join(chr(ord("a") + i % 26) for i in range(2500))
        for args in (["is_autoruned"], [], [long_line]):
            with self.subTest(args=args[:1] and args[0][:20]):
                r = run([VELTRISKO] + args, self.env, timeout=60)
                self.assertEqual(0, r.returncode, r.stderr)
        got = self.wd.js("return vtReceived;")
        self.assertEqual(["is_autoruned", "", long_line[:2000]], got)
        self.assertEqual(1, len(window_ids(self.env)), "no second window")

    def test_04_host_keys_do_nothing_and_backspace_edits_text_fields_only(self):
        self.wd.js("""
          showScreen(5);
          window.vtKeys = []; window.vtMarker = 42;
          document.addEventListener('keydown', e => vtKeys.push(e.key + (e.defaultPrevented ? '!' : '')));
          const f = document.getElementById('host-field');
          f.value = 'abc'; f.focus(); f.setSelectionRange(3, 3);""")
        run(["xdotool", "windowfocus", "--sync", str(self.wid)], self.env)
        for key in ("F5", "ctrl+p", "alt+Left", "BackSpace"):
            run(["xdotool", "key", key], self.env)
        wait_for("field edit", lambda: self.wd.js(
            "return document.getElementById('host-field').value") == "ab")
        self.wd.js("document.activeElement.blur(); document.body.focus();")
        run(["xdotool", "key", "BackSpace"], self.env)
        keys = wait_for("body backspace", lambda: (lambda k: k if "Backspace!" in k else None)(
            self.wd.js("return vtKeys;")))
        self.assertEqual(42, self.wd.js("return window.vtMarker;"), "page was not reloaded")
        for swallowed in ("F5", "p", "ArrowLeft"):
            self.assertNotIn(swallowed, keys)
        self.assertIn("Backspace", keys, "Backspace in the text field is not prevented")
        self.assertEqual("res://veltrisko/index.html", self.wd.js("return location.href;"))

    def test_05_web_links_go_to_the_default_browser_as_written(self):
        self.wd.js("""
          const link = document.createElement('a');
          link.id = 'web-link'; link.href = 'http://example.com/Veltrisko?From=Page'; link.textContent = 'site';
          link.style.cssText = 'position: fixed; left: 300px; top: 200px; z-index: 100;';
          document.body.appendChild(link);
          const a = document.createElement('a');
          a.id = 'upper'; a.href = 'HTTPS://Example.COM/Up?Q=1'; a.textContent = 'upper';
          a.style.cssText = 'position: fixed; left: 300px; top: 240px; z-index: 100;';
          document.body.appendChild(a);""")
        self.wd.click("#web-link")
        self.wd.click("#upper")

        def recorded():
            try:
                with open(self.browser_record) as f:
                    lines = f.read().split()
            except OSError:
                return None
            return lines if len(lines) >= 2 else None
        lines = wait_for("the fake browser", recorded)
        self.assertEqual(["http://example.com/Veltrisko?From=Page", "HTTPS://Example.COM/Up?Q=1"],
                         sorted(lines, key=lambda s: s.startswith("HTTPS")))
        self.assertEqual("res://veltrisko/index.html", self.wd.js("return location.href;"))

    def test_06_screenshot_shows_the_page(self):
        self.wd.js("window.external.my_showWindow();")
        path = os.path.join(OUTDIR, "screenshot.png")
        # The X server shows the page once the web process has painted it,
        # its text once the font has come.
        wait_for("the page painted", lambda: painted(self.env, self.wid, path), timeout=15,
                 step=0.5)

    def test_07_close_goes_to_the_page_while_it_is_loaded(self):
        self.wd.js("""
          window.external.my_showWindow(); window.vtCloseCalls = 0;
          const hide = api_onCloseCallback;
          api_onCloseCallback = function (arg) { vtCloseCalls++; hide(arg); };""")
        self.assertEqual("false", run([XCLOSE, "Veltrisko"], self.env).stdout.strip(),
                         "the window stays (the page hides it)")
        wait_for("api_onCloseCallback", lambda: self.wd.js("return vtCloseCalls;") == 1)
        self.assertEqual("false", self.wd.js("return window.external.my_isVisible();"))
        self.assertEqual(1, len(window_ids(self.env)))


class ShellWithoutPage(unittest.TestCase):
    def test_close_destroys_the_window_when_the_page_is_gone(self):
        root = tempfile.mkdtemp(prefix="vt-e2e-")
        env, _ = make_env(root)
        proc = subprocess.Popen([VELTRISKO], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            # The page shows the window once it has loaded; only then is the
            # web process fully up (killing it earlier tests WebKit, not us).
            wait_for("page shown", lambda: run(
                ["xdotool", "search", "--onlyvisible", "--classname", "Veltrisko"], env).stdout)
            web = wait_for("web process", lambda: web_process_of(proc.pid))
            os.kill(web, signal.SIGKILL)
            wait_for("web process gone", lambda: web_process_of(proc.pid) != web)
            time.sleep(0.5)  # let the host learn that its page is gone
            run([XCLOSE, "Veltrisko"], env)
            self.assertEqual(0, proc.wait(timeout=20))
        finally:
            if proc.poll() is None:
                proc.kill()
            shutil.rmtree(root, ignore_errors=True)

    def test_second_instance_without_window_reports_invalid_window(self):
        root = tempfile.mkdtemp(prefix="vt-e2e-")
        env, _ = make_env(root)
        # A lock held by someone else, and no window listening.
        import fcntl
        lock = open(os.path.join(env["XDG_RUNTIME_DIR"], "Veltrisko.lock"), "w")
        fcntl.flock(lock, fcntl.LOCK_EX)
        proc = subprocess.Popen([VELTRISKO, "x"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            wid = wait_for("message box", lambda: run(
                ["xdotool", "search", "--name", "^actionFromCMD$"], env).stdout.split())
            run(["xdotool", "windowfocus", "--sync", wid[0]], env)
            run(["xdotool", "key", "Return"], env)
            self.assertEqual(0, proc.wait(timeout=20))
        finally:
            if proc.poll() is None:
                proc.kill()
            lock.close()
            shutil.rmtree(root, ignore_errors=True)


def main(timeout=230):
    """Runs the tests of the script that was started (its own X server
    first), with the folders of the command line."""
    os.makedirs(OUTDIR, exist_ok=True)
    return run_tests(timeout)


if __name__ == "__main__":
    sys.exit(main())
