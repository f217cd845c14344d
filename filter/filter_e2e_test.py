#!/usr/bin/env python3
"""End-to-end tests of veltrisko-filter, the filter without a window.

Usage: filter_e2e_test.py VELTRISKO_FILTER WORKDIR

Starts veltrisko-filter with a temporary HOME and XDG folders, a small rule
base and loopback origins (HTTP, and HTTPS under a test root the proxy's
upstream trust accepts through SSL_CERT_FILE), then:
  - headless Chromium, trusting the filter's root through an NSS database in
    the temporary HOME, loads a page whose ad scripts (HTTP and HTTPS) must get
    the 204 reply while its own scripts load, and whose images under an
    image-only rule are blocked by the type the browser announces while a
    script under the same rule loads, and the page itself, which a rule
    without "document" names, is shown;
  - bad input from a filtered program (oversized heads, smuggling shapes,
    garbage, slow clients) is refused and the filter stays up.
Nothing leaves 127.0.0.1.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from vt_e2e import Origin, free_port, make_test_root, user_env  # noqa: E402

FILTER = None
WORKDIR = None

PAGE = """<!DOCTYPE html><html><head><title>t</title></head><body>
<script src="/own1.js"></script>
<script src="https://localhost:{tls}/own2.js"></script>
<script src="/banner/ad1.js"></script>
<script src="https://localhost:{tls}/banner/ad2.js"></script>
<script src="/typed/typed1.js"></script>
<img src="/typed/pixel.png">
<img src="https://localhost:{tls}/typed/pixel2.png">
<script>
document.body.setAttribute('data-result', ['own1=' + (window.own1 || 'no'),
  'own2=' + (window.own2 || 'no'), 'ad1=' + (window.ad1 || 'no'),
  'ad2=' + (window.ad2 || 'no'), 'typed1=' + (window.typed1 || 'no')].join(' '));
</script></body></html>"""


def run(argv, env, timeout=60, check=True):
    r = subprocess.run(argv, env=env, capture_output=True, timeout=timeout)
    if check and r.returncode != 0:
        raise AssertionError("%s failed: %s" % (argv[0], r.stderr.decode(errors="replace")))
    return r


class FilterEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORKDIR, exist_ok=True)
        cls.root = tempfile.mkdtemp(prefix="e2e-", dir=WORKDIR)
        env = user_env(cls.root)
        os.makedirs(os.path.join(cls.root, "program"), mode=0o700)
        cls.env = env

        # A test root and an origin certificate for localhost and 127.0.0.1.
        ca_cert, cert, key = make_test_root(cls.root, ["DNS:localhost", "IP:127.0.0.1"])
        cls.tls_origin = Origin(cert=cert, key=key)
        cls.origin = Origin(pages={"/page.html": PAGE.format(tls=cls.tls_origin.port)})

        # "/typed/" holds for images only; "/page.html" would hold for the page itself, which
        # the browser announces as a top-level navigation and no such rule blocks.
        with open(os.path.join(cls.root, "program", "urlbase_b_user.dat"), "w") as f:
            f.write("/banner/*#/typed/*$image#/page.html#")
        python = os.path.basename(os.path.realpath(sys.executable))
        filter_env = dict(env, SSL_CERT_FILE=ca_cert)  # the proxy's upstream trust
        cls.proc = subprocess.Popen(
            [FILTER, "--enable", "--set", "proxy_port=0", "--set",
             "transparent_port=%d" % free_port(), "--set",
             "extra_browsers=curl;" + python, "--program-folder",
             os.path.join(cls.root, "program")],
            env=filter_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        cls.port, cls.ca = None, None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (cls.port is None or cls.ca is None):
            line = cls.proc.stdout.readline().decode()
            if not line:
                break
            m = re.match(r"Proxy: http://127\.0\.0\.1:(\d+)", line)
            if m:
                cls.port = int(m.group(1))
            m = re.match(r"CA certificate: (.+)", line)
            if m:
                cls.ca = m.group(1).strip()
        if cls.port is None:
            cls.proc.kill()
            raise AssertionError("veltrisko-filter did not start: %s" % cls.proc.stderr.read())

    @classmethod
    def tearDownClass(cls):
        cls.proc.send_signal(signal.SIGTERM)
        try:
            cls.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
        cls.origin.close()
        cls.tls_origin.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.root, name)

    def counters(self):
        self.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline().decode()
            m = re.match(r"Counters: blocked=(\d+) traffic=(\d+)", line)
            if m:
                return int(m.group(1)), int(m.group(2))
        raise AssertionError("no counters")

    def curl(self, url):
        r = run(["curl", "-q", "-sS", "-i", "--max-time", "20", "--noproxy", "", "-x",
                 "http://127.0.0.1:%d" % self.port, url], self.env, check=False)
        return r.stdout

    def assert_alive(self):
        self.assertIsNone(self.proc.poll(), "veltrisko-filter ended")
        body = self.curl("http://127.0.0.1:%d/hello" % self.origin.port)
        self.assertTrue(body.endswith(b"hello from origin"), body)

    def test_chromium_gets_no_content_for_ads_and_loads_the_page(self):
        chromium = shutil.which("chromium")
        if not chromium:
            self.skipTest("chromium is not installed")
        nssdb = os.path.join(self.env["HOME"], ".pki", "nssdb")
        os.makedirs(nssdb)
        run(["certutil", "-d", "sql:" + nssdb, "-N", "--empty-password"], self.env)
        run(["certutil", "-d", "sql:" + nssdb, "-A", "-n", "veltrisko", "-t", "C,,", "-i",
             self.ca], self.env)
        blocked_before, _ = self.counters()
        r = run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + self.path("chromium-profile"),
                 "--proxy-server=http://127.0.0.1:%d" % self.port,
                 "--proxy-bypass-list=<-loopback>", "--virtual-time-budget=10000",
                 "--dump-dom", "http://127.0.0.1:%d/page.html" % self.origin.port],
                self.env, timeout=90, check=False)
        dom = r.stdout.decode(errors="replace")
        m = re.search(r'data-result="([^"]*)"', dom)
        self.assertIsNotNone(m, dom + r.stderr.decode(errors="replace")[-2000:])
        self.assertEqual("own1=yes own2=yes ad1=no ad2=no typed1=yes", m.group(1))
        seen = self.origin.paths + self.tls_origin.paths
        self.assertIn("/own2.js", self.tls_origin.paths)
        self.assertIn("/typed/typed1.js", self.origin.paths)
        self.assertFalse([p for p in seen if p.startswith("/banner/")], seen)
        # The browser's Sec-Fetch-Dest makes them images, over HTTP and inside TLS.
        self.assertNotIn("/typed/pixel.png", self.origin.paths)
        self.assertNotIn("/typed/pixel2.png", self.tls_origin.paths)
        blocked_after, _ = self.counters()
        self.assertGreaterEqual(blocked_after - blocked_before, 4)

    def test_bad_input_is_refused_and_the_filter_stays_up(self):
        target = "http://127.0.0.1:%d/hello" % self.origin.port
        cases = [
            ("oversized header", "GET %s HTTP/1.1\r\nHost: a\r\nX-Big: %s\r\n\r\n"
             % (target, "b" * 200000)),
            ("oversized request line", "GET %s?%s HTTP/1.1\r\nHost: a\r\n\r\n"
             % (target, "q" * 200000)),
            ("length and chunked", "POST %s HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n" % target),
            ("two lengths", "POST %s HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
             "Content-Length: 40\r\n\r\nabcd" % target),
            ("bad chunk size", "POST %s HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
             "zz\r\nabc\r\n0\r\n\r\n" % target),
            ("garbage", "\x00\xff\x13garbage\r\n\r\n"),
            ("space before colon", "GET %s HTTP/1.1\r\nHost : a\r\n\r\n" % target),
        ]
        for name, request in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    try:
                        s.sendall(request.encode("latin-1"))
                        reply = s.recv(65536)
                    except (ConnectionResetError, BrokenPipeError):
                        reply = b""
                self.assertFalse(reply.startswith(b"HTTP/1.1 200"), reply[:200])
                self.assertNotIn(b"hello from origin", reply)
        self.assertNotIn("/smuggled", self.origin.paths)

        # Slow clients hold connections open with half a request; others are
        # still served meanwhile.
        slow = []
        try:
            for _ in range(20):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                s.sendall(b"GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0")
                slow.append(s)
            self.assert_alive()
        finally:
            for s in slow:
                s.close()
        self.assert_alive()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    FILTER, WORKDIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
