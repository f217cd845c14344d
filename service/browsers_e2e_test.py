#!/usr/bin/env python3
"""Chromium and Firefox ESR, left to their defaults, are filtered on both
roads to the filter, end to end.

usage: browsers_e2e_test.py VELTRISKO VELTRISKO_FILTER VELTRISKO_SERVICE OUTDIR

Everything runs in a network namespace of the test's own (vt_e2e.Namespace:
origin.test names 10.213.0.2 there, where the origins listen on ports 80
and 443 under a test root; nothing leaves the machine), under Xvfb, as a
user of the test's own with a session bus (dbus-daemon, dconf) and a
Firefox profile made by Firefox's own first start. Each browser is started
with no proxy option and no preference of ours and loads a page whose own
scripts (over HTTP and over intercepted HTTPS) must run and whose ad
scripts must get the filter's 204 and never reach the origin; the page
reports what ran to the origin.
  1. Desktop proxy settings: the desktop program, while it filters, points
     GNOME's proxy settings at its proxy and its certificate installer puts
     the filter's root into ~/.pki/nssdb and the Firefox profile, and into
     a profile Firefox makes while the program filters.
  2. Transparent redirect: the service's table (veltrisko-service watch)
     sends the browsers' connections to veltrisko-filter's transparent
     listener; no proxy setting at all.
Needs root (namespace, packet filter, control group): exits 77 (skipped)
otherwise.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from vt_e2e import (Namespace, Origin, free_port, make_test_root, run_checked, run_tests,  # noqa: E402
                    user_env, wait_for)

VELTRISKO, FILTER, SERVICE, OUTDIR = (os.path.abspath(a) for a in sys.argv[1:5])
ORIGIN = "origin.test"
ROOT_NAME = "Veltrisko Root"  # the certificate installer's nickname
EXPECTED = "own1=yes&own2=yes&ad1=no&ad2=no"

# The page reports, under its query, which of its scripts ran.
PAGE = """<!DOCTYPE html><html><head><title>t</title></head><body>
<script src="/own1.js"></script>
<script src="https://origin.test/own2.js"></script>
<script src="/banner/ad1.js"></script>
<script src="https://origin.test/banner/ad2.js"></script>
<script>
new Image().src = '/result?' + location.search.slice(1) + '&' + ['own1', 'own2', 'ad1', 'ad2'].map(
  function (name) { return name + '=' + (window[name] || 'no'); }).join('&');
</script></body></html>"""


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class BrowsersReachTheFilter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vt-browsers-e2e-")
        cls.log = open(os.path.join(OUTDIR, "programs.log"), "w")
        env = user_env(cls.root, XDG_CURRENT_DESKTOP="GNOME", GSETTINGS_BACKEND="dconf")
        cls.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--print-address=1"], env=env, stdout=subprocess.PIPE, text=True)
        env["DBUS_SESSION_BUS_ADDRESS"] = cls.bus.stdout.readline().strip()
        cls.env = env

        ca, cert, key = make_test_root(cls.root, ["DNS:" + ORIGIN])
        cls.filter_env = dict(env, SSL_CERT_FILE=ca)  # the filter's upstream trust
        pages = {"/page.html?" + tag: PAGE for tag in
                 ("chromium-proxy", "firefox-proxy", "chromium-redirect", "firefox-redirect")}
        cls.origin = Origin(Namespace.ADDRESSES[1], 80, pages=pages)
        cls.tls_origin = Origin(Namespace.ADDRESSES[1], 443, cert, key)

        # The program's folder as a package lays it out, with a rule base of
        # the test's own.
        cls.program = os.path.join(cls.root, "program")
        os.makedirs(cls.program)
        here = os.path.dirname(VELTRISKO)
        for name in ("veltrisko", "veltrisko-proxy-guard", "import_root_cert"):
            shutil.copy2(os.path.join(here, name), cls.program)
        with open(os.path.join(cls.program, "urlbase_b_user.dat"), "w") as f:
            f.write("/banner/*#")

        # The settings both filters start with, written by a filter that has
        # no certificate installer beside it.
        cls.proxy_port, cls.transparent_port = free_port(), free_port()
        empty = os.path.join(cls.root, "empty")
        os.makedirs(empty)
        out = os.path.join(cls.root, "settings.out")
        with open(out, "w") as f:
            filt = subprocess.Popen([FILTER, "--enable", "--set", "proxy_port=%d" % cls.proxy_port,
                                     "--set", "transparent_port=%d" % cls.transparent_port,
                                     "--program-folder", empty], env=env, stdout=f, stderr=cls.log)
        try:
            wait_for("filter", lambda: "Proxy:" in read(out), timeout=60)
        finally:
            filt.terminate()
            filt.wait(timeout=30)

        # A Firefox profile made by Firefox's first start, before the
        # program's, as a user who has used Firefox has one.
        cls.firefox = shutil.which("firefox-esr")
        cls.chromium = shutil.which("chromium")
        cls.profile = cls.first_firefox_start("vt")

    @classmethod
    def first_firefox_start(cls, name):
        """The folder of a Firefox profile `name`, made by Firefox's first
        start in it (None without Firefox)."""
        if not cls.firefox:
            return None
        profile = os.path.join(cls.env["HOME"], ".mozilla", "firefox", name + ".default")
        run_checked([cls.firefox, "--headless", "-CreateProfile", "%s %s" % (name, profile)],
                    cls.env)
        run_checked([cls.firefox, "--headless", "--profile", profile, "--screenshot",
                     os.path.join(cls.root, name + ".png"), "about:blank"], cls.env, timeout=90)
        assert os.path.exists(os.path.join(profile, "cert9.db"))
        return profile

    @classmethod
    def tearDownClass(cls):
        cls.origin.close()
        cls.tls_origin.close()
        cls.bus.terminate()
        cls.bus.wait(timeout=10)
        cls.log.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def start(self, argv, env, **kwargs):
        """Starts a program in a session of its own, ended with its children
        at cleanup."""
        proc = subprocess.Popen(argv, env=env, stdout=kwargs.pop("stdout", self.log),
                                stderr=self.log, start_new_session=True, **kwargs)
        self.addCleanup(self.end, proc)
        return proc

    @staticmethod
    def end(proc):
        if proc.poll() is not None:
            return
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
        except ProcessLookupError:
            proc.wait(timeout=10)

    def gsettings(self, *args):
        return subprocess.run(["gsettings"] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=30).stdout.strip()

    def trusts_root(self, folder):
        return subprocess.run(["certutil", "-L", "-d", "sql:" + folder, "-n", ROOT_NAME],
                              capture_output=True, timeout=30).returncode == 0

    def result(self, tag):
        prefix = "/result?%s&" % tag
        for path in list(self.origin.paths):
            if path.startswith(prefix):
                return path[len(prefix):]
        return None

    def visit(self, browser, tag, profile=None):
        """The page, loaded by `browser` left to its defaults (Firefox in
        `profile`, else the first one): what it reports, and that no ad
        script reached an origin."""
        if browser == "chromium":
            if not self.chromium:
                self.skipTest("chromium is not installed")
            # As root Chromium runs only without its sandbox.
            argv = [self.chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--user-data-dir=" + os.path.join(self.root, "chromium-" + tag)]
        else:
            if not self.firefox:
                self.skipTest("firefox-esr is not installed")
            argv = [self.firefox, "--headless", "--profile", profile or self.profile]
        seen = len(self.origin.paths), len(self.tls_origin.paths)
        proc = self.start(argv + ["http://%s/page.html?%s" % (ORIGIN, tag)], self.env)
        try:
            reported = wait_for("the page's report from " + tag, lambda: self.result(tag),
                                timeout=60)
        finally:
            self.end(proc)
        reached = self.origin.paths[seen[0]:] + self.tls_origin.paths[seen[1]:]
        self.assertEqual(EXPECTED, reported, reached)
        self.assertIn("/own2.js", self.tls_origin.paths[seen[1]:])
        self.assertFalse([p for p in reached if p.startswith("/banner/")], reached)

    def test_1_desktop_proxy_settings(self):
        nssdb = os.path.join(self.env["HOME"], ".pki", "nssdb")
        proc = self.start([os.path.join(self.program, "veltrisko")], self.filter_env)
        wait_for("proxy settings pointing at the filter", lambda: (
            self.gsettings("get", "org.gnome.system.proxy", "mode") == "'manual'" and
            self.gsettings("get", "org.gnome.system.proxy.https", "port") == str(self.proxy_port)),
            timeout=60)
        wait_for("the filter's root in Chromium's database", lambda: self.trusts_root(nssdb))
        if self.firefox:
            wait_for("the filter's root in the Firefox profile",
                     lambda: self.trusts_root(self.profile))
        for browser in ("chromium", "firefox"):
            with self.subTest(browser):
                self.visit(browser, browser + "-proxy")
        # Firefox's first start after the program's: the filter sees the new
        # profile and starts the installer again.
        if self.firefox:
            type(self).late_profile = self.first_firefox_start("late")
            wait_for("the filter's root in the profile made while the program filters",
                     lambda: self.trusts_root(self.late_profile), timeout=30)
        self.end(proc)
        self.assertNotEqual("'manual'", self.gsettings("get", "org.gnome.system.proxy", "mode"))

    def test_2_transparent_redirect(self):
        self.assertNotEqual("'manual'", self.gsettings("get", "org.gnome.system.proxy", "mode"))
        port = str(self.transparent_port)
        self.start([SERVICE, "watch", "--port", port, "--state-dir",
                    os.path.join(self.root, "state")], self.env)
        table = lambda: subprocess.run(["nft", "list", "table", "inet", "veltrisk"],  # noqa: E731
                                       capture_output=True, text=True, timeout=20).stdout
        wait_for("the service's table", table)
        # The filter in a control group of its own, whose connections the
        # table leaves alone.
        procs = os.environ["VT_CGROUP_PROCS"]

        def join_group():
            with open(procs, "w") as f:
                f.write("0")

        out = os.path.join(self.root, "filter.out")
        with open(out, "w") as f:
            self.start([FILTER, "--enable", "--program-folder", self.program], self.filter_env,
                       stdout=f, preexec_fn=join_group)
        wait_for("transparent listener", lambda: "Transparent port: " + port in read(out),
                 timeout=60)
        wait_for("the redirect to the listener", lambda: "redirect to :" + port in table())
        for browser in ("chromium", "firefox"):
            with self.subTest(browser):
                self.visit(browser, browser + "-redirect", getattr(self, "late_profile", None))


def main():
    os.makedirs(OUTDIR, exist_ok=True)
    if os.environ.get("VT_E2E_INNER") == "1":
        return run_tests(timeout=280)
    if os.geteuid() != 0:
        print("skipped: needs root (network namespace, packet filter, control group)")
        return 77
    namespace = Namespace(hosts="%s %s\n" % (Namespace.ADDRESSES[1], ORIGIN))
    try:
        return run_tests(timeout=280, wrap=namespace.command,
                         env={"VT_CGROUP_PROCS": namespace.cgroup_procs})
    finally:
        namespace.close()


if __name__ == "__main__":
    sys.exit(main())
