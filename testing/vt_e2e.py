"""Helpers for the end-to-end test scripts (Python): bounded waits, free
ports, child processes, and running a script again under its own X server."""
import os
import socket
import subprocess
import sys
import time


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
