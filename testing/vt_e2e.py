"""Helpers for the end-to-end test scripts (Python): bounded waits, free
ports, an environment of a user of the test's own, processes, a WebDriver
client for the desktop program, and running a script's tests under its own
X server."""
import json
import os
import socket
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy")


def wait_for(what, fn, timeout=20.0, step=0.1):
    """Polls fn until it returns a true value; bounded in time and rounds."""
    deadline = time.monotonic() + timeout
    for _ in range(int(timeout / step) + 1):
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            break
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


def stays(what, fn, seconds=2.0, step=0.1):
    """Checks that fn stays true for `seconds` (bounded in time and rounds)."""
    deadline = time.monotonic() + seconds
    for _ in range(int(seconds / step) + 1):
        if not fn():
            raise AssertionError("no longer true: " + what)
        if time.monotonic() > deadline:
            return
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def user_env(root, **extra):
    """This process's environment for a user of the test's own: HOME and the
    XDG folders (home, run, config, data, cache, made with mode 0700) under
    `root`, no proxy of the machine's, and GIO, GTK and the accessibility bus
    kept to themselves; `extra` is added last."""
    env = dict(os.environ)
    for name in ("home", "run", "config", "data", "cache"):
        os.makedirs(os.path.join(root, name), mode=0o700, exist_ok=True)
    env.update(HOME=os.path.join(root, "home"), XDG_RUNTIME_DIR=os.path.join(root, "run"),
               XDG_CONFIG_HOME=os.path.join(root, "config"), XDG_DATA_HOME=os.path.join(root, "data"),
               XDG_CACHE_HOME=os.path.join(root, "cache"), GIO_USE_VFS="local",
               GTK_USE_PORTAL="0", NO_AT_BRIDGE="1")
    for name in PROXY_VARIABLES:
        env.pop(name, None)
    env.update(extra)
    return env


def pids_of(program):
    """The processes that run the executable `program` (from /proc)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == program:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def children(pid, name):
    """The processes whose parent is pid and whose program is `name` (/proc
    shows its first 15 characters)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid and comm == name[:15]:
            found.append(int(entry))
    return found


def under_xvfb(run, timeout, argv=None):
    """Runs the calling script again inside xvfb-run (with VT_E2E_INNER=1 and
    its command line, or `argv`), or, once inside, calls run() and returns
    its exit code."""
    if os.environ.get("VT_E2E_INNER") == "1":
        return run()
    env = dict(os.environ, VT_E2E_INNER="1")
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + (argv or sys.argv)
    return subprocess.run(cmd, env=env, timeout=timeout).returncode


def run_tests(timeout, argv=None):
    """Runs the tests of the script that was started, under its own X server
    (see under_xvfb): the exit code, 0 when every test passed."""
    def run():
        result = unittest.main(module="__main__", argv=[sys.argv[0], "-v"], exit=False).result
        return 0 if result.wasSuccessful() else 1

    return under_xvfb(run, timeout, argv)


class WebDriver:
    """The desktop program `binary` started and driven by WebKitWebDriver
    (--automation and `args`), with `env`; the driver's output goes to
    `log`."""

    def __init__(self, env, log, binary, args=()):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=env,
                                     stdout=log, stderr=subprocess.STDOUT)
        self.base = "http://127.0.0.1:%d" % self.port
        wait_for("WebDriver", self._up, timeout=20)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation"] + list(args)}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def _up(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=2):
                return True
        except OSError:
            return False

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.load(r)["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError("WebDriver %s %s: %s" % (method, path, e.read()[:500]))

    def js(self, script, *args):
        return self.call("POST", "/session/%s/execute/sync" % self.session,
                         {"script": script, "args": list(args)})

    def click(self, css):
        el = self.call("POST", "/session/%s/element" % self.session,
                       {"using": "css selector", "value": css})[ELEMENT]
        self.call("POST", "/session/%s/element/%s/click" % (self.session, el), {})

    def close(self):
        try:
            self.call("DELETE", "/session/" + self.session)
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
