"""Helpers for the end-to-end test scripts (Python): bounded waits, free
ports, child processes, a WebDriver client for the desktop program, and
running a script again under its own X server."""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request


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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def under_xvfb(run, timeout):
    """Runs the calling script again inside xvfb-run (with VT_E2E_INNER=1),
    or, once inside, calls run() and returns its exit code."""
    if os.environ.get("VT_E2E_INNER") == "1":
        return run()
    env = dict(os.environ, VT_E2E_INNER="1")
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv
    return subprocess.run(cmd, env=env, timeout=timeout).returncode


class WebDriver:
    """The desktop program started and driven by WebKitWebDriver
    (--automation), with `env`; the driver's output goes to `log`."""

    def __init__(self, env, log, binary):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=env,
                                     stdout=log, stderr=subprocess.STDOUT)
        self.base = "http://127.0.0.1:%d" % self.port
        wait_for("WebDriver", self._up, timeout=20)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation"]}}}}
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
