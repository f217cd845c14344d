#!/usr/bin/env python3
"""End-to-end tests of the desktop program's own work: calls into the page that
wait for dialogs and bridge methods, the hand-over socket, the window's fixed
size and icon.

usage: e2e_desktop_test.py VELTRISKO VT_XCLOSE OUTDIR VT_SET_SETTINGS

Each program copy runs from a folder of its own with its own HOME and XDG
folders under Xvfb, driven through WebKitWebDriver and xdotool. The filter's
suspect report comes from real requests of this test (a filtered program by
its name) through the program's proxy to a loopback origin.
"""
import errno
import fcntl
import http.client
import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as shell  # noqa: E402  (helpers: environment, WebDriver, waits)

PAGE_READY = ("return document.readyState === 'complete' && "
              "document.body.getAttribute('data-ready') === '1'")


def copy_program(root):
    folder = os.path.join(root, "prog")
    os.makedirs(folder, exist_ok=True)
    program = os.path.join(folder, "veltrisko")
    shutil.copy2(shell.VELTRISKO, program)
    return program


def write_settings(env, *values):
    """Settings ("NAME=TEXT") for the next start, beside the proxy port of its
    own that make_env gave it."""
    subprocess.run([shell.SET_SETTINGS] + list(values), env=env, check=True, timeout=30)


def start_second(program, env, *args):
    return subprocess.Popen([program] + list(args), env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def connect_raw(env):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(env["XDG_RUNTIME_DIR"], "Veltrisko.sock"))
    return s


def still_open(sock):
    """True while the program has not closed its side of the connection."""
    try:
        return sock.recv(1, socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


class SharedInstance(unittest.TestCase):
    """One program copy, started by WebDriver; the cases share it."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vt-e2e-desktop-")
        cls.env, _ = shell.make_env(cls.root)
        cls.program = copy_program(cls.root)
        cls.log = open(os.path.join(shell.OUTDIR, "webdriver-desktop.log"), "w")
        cls.wd = shell.WebDriver(cls.env, cls.log, binary=cls.program)
        shell.wait_for("page load", lambda: cls.wd.js(PAGE_READY))
        cls.wid = shell.wait_for("main window", lambda: shell.window_ids(cls.env))[0]
        # The page's command-line callback records what it is given.
        cls.wd.js("window.vtReceived = [];"
                  "window.api_CMDLineCallback = function (t) { vtReceived.push(t); };")

    @classmethod
    def tearDownClass(cls):
        cls.wd.close()
        cls.log.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def received(self):
        return self.wd.js("return vtReceived;")

    def test_window_size_is_fixed_for_the_window_manager_and_it_has_the_icon(self):
        shell.wait_for("806 x 517", lambda: shell.client_size(self.env, self.wid) == (806, 517))
        hints = shell.run(["xprop", "-id", str(self.wid), "WM_NORMAL_HINTS"], self.env).stdout
        self.assertIn("program specified minimum size: 806 by 517", hints)
        self.assertIn("program specified maximum size: 806 by 517", hints)
        icon = shell.run(["xprop", "-id", str(self.wid), "_NET_WM_ICON"], self.env).stdout
        self.assertIn("Icon (", icon, "the window has the program's icon")

    def test_page_calls_wait_while_the_about_dialog_runs(self):
        self.wd.js("vtReceived.length = 0; window.external.my_about();")
        about = shell.wait_for("About dialog", lambda: shell.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^About$"], self.env).stdout.split())
        shell.run(["import", "-window", "root", os.path.join(shell.OUTDIR, "about.png")], self.env)
        second = start_second(self.program, self.env, "while-about")
        try:
            # The second start waits for its answer, which comes only once the
            # page has taken the command line: not while the dialog runs.
            shell.stays("the dialog holds the hand-over",
                  lambda: second.poll() is None and self.received() == [])
            shell.run(["xdotool", "windowfocus", "--sync", about[0]], self.env)
            shell.run(["xdotool", "key", "Return"], self.env)
            self.assertEqual(0, second.wait(timeout=30))
        finally:
            if second.poll() is None:
                second.kill()
        self.assertEqual(["while-about"], self.received())

    def test_stalled_senders_hold_neither_the_window_nor_other_senders(self):
        self.wd.js("vtReceived.length = 0;")
        stalled = []
        try:
            for n in range(5):
                s = connect_raw(self.env)
                s.sendall(b"\0" * (3 + n))  # part of a header, then nothing
                stalled.append(s)
            second = start_second(self.program, self.env, "after-stall")
            self.assertEqual(0, second.wait(timeout=30))
            self.assertEqual(["after-stall"], self.received())
            self.assertEqual("true", self.wd.js("return window.external.my_isVisible();"))
            self.assertTrue(all(still_open(s) for s in stalled),
                            "the other senders were served while these still waited")
            # A sender that never finishes its frame is dropped in the end.
            shell.wait_for("stalled senders dropped",
                           lambda: not any(still_open(s) for s in stalled), timeout=30)
        finally:
            for s in stalled:
                s.close()


class Origin(http.server.ThreadingHTTPServer):
    daemon_threads = True

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            body = b"hello from origin" if self.path == "/hello" else b"var x = 1;"
            self.send_response(200)
            self.send_header("Content-Type", "application/javascript")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Origin.Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]


def listening_ports(pid):
    """TCP ports the process listens on (from /proc)."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.append(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def pid_of(program):
    found = shell.pids_of(program)
    return found[0] if found else None


def lock_is_held(env):
    path = os.path.join(env["XDG_RUNTIME_DIR"], "Veltrisko.lock")
    try:
        with open(path, "a") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as e:
                return e.errno in (errno.EWOULDBLOCK, errno.EAGAIN)
            fcntl.flock(f, fcntl.LOCK_UN)
            return False
    except OSError:
        return False


class FreshStart(unittest.TestCase):
    """A program copy started as the login does (hidden) whose start-up meets
    a second start by hand; filtering is on and this test's interpreter counts
    as a browser."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vt-e2e-fresh-")
        cls.env, _ = shell.make_env(cls.root)
        cls.program = copy_program(cls.root)
        cls.origin = Origin()
        # Filtering on, and this interpreter among the filtered programs.
        python = os.path.basename(os.path.realpath(sys.executable))
        write_settings(cls.env, "antibanner=true", "extra_browsers=" + python)

        # The first start, by WebDriver, in the background; a second start
        # as soon as the first holds its lock.
        cls.log = open(os.path.join(shell.OUTDIR, "webdriver-fresh.log"), "w")
        cls.wd, cls.wd_error = None, None

        def session():
            try:
                cls.wd = shell.WebDriver(cls.env, cls.log, binary=cls.program,
                                         args=["is_autoruned"])
            except Exception as e:  # reported by the tests
                cls.wd_error = e
        starter = threading.Thread(target=session)
        starter.start()
        cls.second = None
        try:
            shell.wait_for("the first start's lock", lambda: lock_is_held(cls.env), step=0.005,
                           timeout=60)
            cls.second = start_second(cls.program, cls.env)  # the user's click
            cls.second_rc = cls.second.wait(timeout=60)
        finally:
            if cls.second is not None and cls.second.poll() is None:
                cls.second.kill()
            starter.join(timeout=120)
        if cls.wd is None:
            raise AssertionError("no WebDriver session: %s" % cls.wd_error)
        shell.wait_for("page load", lambda: cls.wd.js(PAGE_READY))

    @classmethod
    def tearDownClass(cls):
        if cls.wd is not None:
            cls.wd.close()
        cls.log.close()
        cls.origin.shutdown()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_a_second_start_during_start_up_keeps_its_command_line(self):
        self.assertEqual(0, self.second_rc, "no 'invalid window' for the second start")
        # Its empty command line reached the page, which shows the window that
        # the login start keeps hidden.
        shell.wait_for("the window shown",
                       lambda: self.wd.js("return window.external.my_isVisible();") == "true")

    def test_suspect_report_waits_for_a_bridge_method_running_a_dialog(self):
        pid = shell.wait_for("program process", lambda: pid_of(self.program))
        proxy = None
        for port in listening_ports(pid):
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                c.request("GET", "http://127.0.0.1:%d/hello" % self.origin.port)
                if c.getresponse().read() == b"hello from origin":
                    proxy = port
                c.close()
            except OSError:
                pass
            if proxy:
                break
        self.assertIsNotNone(proxy, "the program's proxy")

        self.wd.js("""
          window.vtReports = [];
          window.api_uploadSuspectedScripts = (text) => { vtReports.push(text); };
          window.vtDialogDone = false;
          setTimeout(() => {
            window.external.my_folderDialog('report', 'txt', 'Text\\\\0*.txt\\\\0');
            window.vtDialogDone = true;
          }, 10);""")
        dialog = shell.wait_for("save dialog", lambda: shell.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^Save As$"], self.env).stdout.split())

        # While the page waits in the dialog's bridge call, this "browser"
        # loads one script from five sites, 500 times: the filter reports it.
        conn = http.client.HTTPConnection("127.0.0.1", proxy, timeout=30)
        for i in range(500):
            conn.request("GET", "http://127.0.0.1:%d/s.js?i=%d" % (self.origin.port, i),
                         headers={"Referer": "http://site%d.example/page" % (i % 5)})
            r = conn.getresponse()
            r.read()
            self.assertEqual(200, r.status)
        conn.close()

        shell.run(["xdotool", "windowfocus", "--sync", dialog[0]], self.env)
        shell.run(["xdotool", "key", "Escape"], self.env)
        shell.wait_for("dialog closed", lambda: self.wd.js("return window.vtDialogDone;"))
        reports = shell.wait_for("the report in the page",
                                 lambda: self.wd.js("return vtReports;"), timeout=30)
        self.assertEqual(1, len(reports))
        self.assertIn("/s.js?i=", reports[0])


if __name__ == "__main__":
    sys.exit(shell.main(timeout=400))
