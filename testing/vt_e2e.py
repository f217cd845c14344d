"""Helpers for the end-to-end test scripts (Python): bounded waits, free
ports, an environment of a user of the test's own, processes, a WebDriver
client for the desktop program, running a script's tests under its own
X server, web origins under a test root, and a network namespace with a
control group of the test's own."""
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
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


def under_xvfb(run, timeout, argv=None, wrap=None, env=None):
    """Runs the calling script again inside xvfb-run (with VT_E2E_INNER=1 and
    its command line, or `argv`; the whole command passed through `wrap`
    when given, with `env` added), or, once inside, calls run() and returns
    its exit code."""
    if os.environ.get("VT_E2E_INNER") == "1":
        return run()
    env = dict(os.environ, VT_E2E_INNER="1", **(env or {}))
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + (argv or sys.argv)
    if wrap:
        cmd = wrap(cmd)
    return subprocess.run(cmd, env=env, timeout=timeout).returncode


def run_tests(timeout, argv=None, wrap=None, env=None):
    """Runs the tests of the script that was started, under its own X server
    (see under_xvfb): the exit code, 0 when every test passed."""
    def run():
        result = unittest.main(module="__main__", argv=[sys.argv[0], "-v"], exit=False).result
        return 0 if result.wasSuccessful() else 1

    return under_xvfb(run, timeout, argv, wrap, env)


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


def run_checked(argv, env=None, timeout=60):
    """Runs a command to its end (bounded); raises with its error output when
    it fails."""
    r = subprocess.run(argv, env=env, capture_output=True, timeout=timeout)
    if r.returncode != 0:
        raise AssertionError("%s failed: %s" % (argv[0], r.stderr.decode(errors="replace")))
    return r


def make_test_root(folder, names):
    """A test root (ca.pem) and a leaf certificate under it (origin.pem,
    origin.key) for `names`, subjectAltName entries such as "DNS:localhost"
    or "IP:127.0.0.1", all in `folder`; the three paths."""
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    run_checked(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "30",
                 "-subj", "/CN=Veltrisko Test Origin Root"])
    run_checked(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", path("origin.key"), "-out", path("origin.csr"), "-subj",
                 "/CN=" + names[0].split(":", 1)[1]])
    with open(path("ext.cnf"), "w") as f:
        f.write("subjectAltName=%s\n" % ",".join(names))
    run_checked(["openssl", "x509", "-req", "-in", path("origin.csr"), "-CA", path("ca.pem"),
                 "-CAkey", path("ca.key"), "-CAcreateserial", "-out", path("origin.pem"), "-days",
                 "30", "-extfile", path("ext.cnf")])
    return path("ca.pem"), path("origin.pem"), path("origin.key")


class Origin(http.server.ThreadingHTTPServer):
    """A web server on a thread of its own at `address`:`port` (0: a free
    one), over TLS when given the leaf's `cert` and `key`. It serves the
    pages of `pages` (path -> HTML, which may be set after it started),
    "/hello", and any "NAME.js" as a script that sets window.NAME = 'yes';
    `paths` records every path it was asked for."""
    daemon_threads = True

    def __init__(self, address="127.0.0.1", port=0, cert=None, key=None, pages=None):
        self.paths = []
        self.pages = dict(pages or {})
        super().__init__((address, port), _OriginHandler)
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.socket = context.wrap_socket(self.socket, server_side=True)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def close(self):
        self.shutdown()
        self.server_close()


class _OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.paths.append(self.path)
        name = self.path.split("?", 1)[0].rsplit("/", 1)[-1]
        if self.path in self.server.pages:
            body, kind = self.server.pages[self.path].encode(), "text/html"
        elif self.path == "/hello":
            body, kind = b"hello from origin", "text/plain"
        elif name.endswith(".js"):
            body, kind = ("window.%s = 'yes';" % name[:-3]).encode(), "application/javascript"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


def _unified_cgroup_mount():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            kind = fields[fields.index("-") + 1]
            if kind == "cgroup2" and fields[3] == "/":
                return fields[4]
    return None


class Namespace:
    """A network namespace of the test's own, `name`: loopback up and a veth
    pair, 10.213.0.1/24 and 10.213.0.2/24, both ends inside it (nothing
    leaves the machine); `hosts` is the /etc/hosts its programs see. Also a
    control group of its own (`cgroup_procs`: write a process id there to
    move it in). Needs root. close() removes everything."""
    ADDRESSES = ("10.213.0.1", "10.213.0.2")

    def __init__(self, hosts):
        self.name = "vt-e2e-%d" % os.getpid()
        self.cgroup = None
        self.folder = None
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=20)
        run_checked(["ip", "netns", "add", self.name], timeout=20)
        try:
            for args in (["link", "set", "lo", "up"],
                         ["link", "add", "vt0", "type", "veth", "peer", "name", "vt1"],
                         ["addr", "add", self.ADDRESSES[0] + "/24", "dev", "vt0"],
                         ["addr", "add", self.ADDRESSES[1] + "/24", "dev", "vt1"],
                         ["link", "set", "vt0", "up"], ["link", "set", "vt1", "up"]):
                run_checked(["ip", "-n", self.name] + args, timeout=20)
            mount = _unified_cgroup_mount()
            if not mount:
                raise AssertionError("no unified control-group hierarchy")
            self.cgroup = os.path.join(mount, self.name)
            os.mkdir(self.cgroup)
            self.folder = tempfile.mkdtemp(prefix="vt-netns-")
            self.hosts = os.path.join(self.folder, "hosts")
            with open(self.hosts, "w") as f:
                f.write("127.0.0.1 localhost\n::1 localhost\n" + hosts)
        except BaseException:
            self.close()
            raise

    @property
    def cgroup_procs(self):
        return os.path.join(self.cgroup, "cgroup.procs")

    def command(self, argv):
        """argv run inside the namespace, with a mount namespace of its own
        where /etc/hosts is `hosts` (the rest of the file system as it is)."""
        return (["nsenter", "--net=/run/netns/" + self.name, "unshare", "--mount",
                 "--propagation", "private", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
                 self.hosts] + list(argv))

    def close(self):
        if self.cgroup:
            # Empty once its processes have been reaped.
            for _ in range(100):
                try:
                    os.rmdir(self.cgroup)
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    time.sleep(0.05)
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=20)
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
