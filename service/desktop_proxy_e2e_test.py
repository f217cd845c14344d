#!/usr/bin/env python3
"""The desktop program and the desktop's proxy settings, end to end.

usage: desktop_proxy_e2e_test.py VELTRISKO VELTRISKO_FILTER OUTDIR

Runs the program under Xvfb (xvfb-run) with its own HOME and XDG folders, a
session bus of its own (dbus-daemon, which starts dconf-service) and real
GSettings: while it filters, GNOME's proxy settings and an environment.d
entry point at its proxy; when it is killed, ended, or cannot start its
filter, the settings are exactly what they were before.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from vt_e2e import WebDriver, children, free_port, run_tests, user_env, wait_for  # noqa: E402

VELTRISKO, FILTER, OUTDIR = (os.path.abspath(a) for a in sys.argv[1:4])
GUARD = "veltrisko-proxy-guard"


class DesktopProxyFollowsTheProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vt-proxy-e2e-")
        env = user_env(cls.root, XDG_CURRENT_DESKTOP="GNOME", GSETTINGS_BACKEND="dconf")
        cls.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--print-address=1"], env=env, stdout=subprocess.PIPE, text=True)
        env["DBUS_SESSION_BUS_ADDRESS"] = cls.bus.stdout.readline().strip()
        cls.env = env
        cls.port = free_port()
        cls.log = open(os.path.join(OUTDIR, "program.log"), "w")
        # The settings the program filters with (the filter program writes the
        # same store), and a proxy setting of the user's that is not a proxy.
        filt = subprocess.Popen([FILTER, "--enable", "--set", "proxy_port=%d" % cls.port,
                                 "--set", "transparent_port=%d" % free_port()],
                                env=env, stdout=subprocess.PIPE, stderr=cls.log, text=True)
        wait_for("filter", lambda: filt.stdout.readline().startswith("Proxy:"), timeout=60)
        filt.terminate()
        filt.wait(timeout=30)
        cls.gsettings("set", "org.gnome.system.proxy.http", "port", "3128")
        cls.before = cls.dump()
        cls.entry = os.path.join(env["XDG_CONFIG_HOME"], "environment.d",
                                 "90-veltrisko-proxy.conf")

    @classmethod
    def tearDownClass(cls):
        cls.bus.terminate()
        cls.bus.wait(timeout=10)
        cls.log.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def gsettings(cls, *args):
        return subprocess.run(["gsettings"] + list(args), env=cls.env, capture_output=True,
                              text=True, timeout=30).stdout.strip()

    @classmethod
    def dump(cls):
        """Every proxy key the user has set, with its value (defaults are absent)."""
        return subprocess.run(["dconf", "dump", "/system/proxy/"], env=cls.env,
                              capture_output=True, text=True, timeout=30).stdout

    def start(self):
        proc = subprocess.Popen([VELTRISKO], env=self.env, stdout=self.log, stderr=self.log)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def applied(self):
        return (self.gsettings("get", "org.gnome.system.proxy", "mode") == "'manual'" and
                self.gsettings("get", "org.gnome.system.proxy.https", "host") == "'127.0.0.1'" and
                self.gsettings("get", "org.gnome.system.proxy.https", "port") == str(self.port) and
                os.path.exists(self.entry))

    def restored(self):
        return self.dump() == self.before and not os.path.exists(self.entry)

    def test_01_killed_program_its_guard_puts_the_settings_back(self):
        proc = self.start()
        wait_for("settings pointing at the filter", self.applied, timeout=60)
        with open(self.entry) as f:
            self.assertIn("http_proxy=http://127.0.0.1:%d\n" % self.port, f.read())
        self.assertEqual(1, len(children(proc.pid, GUARD)), "one guard")
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)
        wait_for("settings put back by the guard", self.restored)
        self.assertIn("port=3128", self.before, "the user's own value came back, not a default")

    def test_02_killed_with_its_guard_the_next_start_puts_them_back_first(self):
        proc = self.start()
        wait_for("settings pointing at the filter", self.applied, timeout=60)
        guard = children(proc.pid, GUARD)
        for pid in guard + [proc.pid]:
            os.kill(pid, signal.SIGKILL)
        proc.wait(timeout=10)
        time.sleep(0.5)
        self.assertTrue(self.applied(), "nobody left to put them back")
        # The next start cannot start its filter (the port is taken): it
        # puts the settings back and does not point them at a dead port.
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", self.port))
            taken.listen(1)
            proc = self.start()
            wait_for("settings put back at start", self.restored)
            proc.terminate()
            self.assertEqual(0, proc.wait(timeout=30))
        self.assertTrue(self.restored())

    def test_03_an_ordinary_end_puts_them_back_itself(self):
        proc = self.start()
        wait_for("settings pointing at the filter", self.applied, timeout=60)
        for pid in children(proc.pid, GUARD):
            os.kill(pid, signal.SIGKILL)  # no guard: the program must do it
        proc.terminate()  # as the session does at log-out
        self.assertEqual(0, proc.wait(timeout=30))
        self.assertTrue(self.restored(), self.dump())

    def test_04_the_protection_switch_takes_them_back_and_points_them_again(self):
        wd = WebDriver(self.env, self.log, VELTRISKO)
        self.addCleanup(wd.close)
        wait_for("page", lambda: wd.js("return typeof setProtection === 'function'"), timeout=60)
        wait_for("settings pointing at the filter", self.applied, timeout=60)
        wd.js("setProtection(false);")
        wait_for("settings put back when protection goes off", self.restored)
        wd.js("setProtection(true);")
        wait_for("settings pointing at the filter again", self.applied)
        wd.close()
        wait_for("settings put back when the program ends", self.restored)


def main():
    os.makedirs(OUTDIR, exist_ok=True)
    return run_tests(timeout=290)


if __name__ == "__main__":
    sys.exit(main())
