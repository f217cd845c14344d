#!/usr/bin/env python3
"""End-to-end tests of the method families through the page's window.external.

usage: e2e_bridge_test.py VELTRISKO VT_XCLOSE OUTDIR [VT_SET_SETTINGS]

One copy of the program, in a folder of its own (the exception lists are
written beside the executable), driven through WebKitWebDriver under Xvfb with
its own HOME and XDG folders; a loopback HTTP server started here answers the
page's requests and downloads. Leaves bridge-screenshot.png in OUTDIR.
"""
import http.server
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as shell  # noqa: E402  (helpers: environment, WebDriver, waits)

UNICODE_TEXT = "Grüße, мир, 日本語 😀 \"quoted\" \\ back\nsecond line"
PAYLOAD = bytes(range(256)) * 4


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/hello"):
            body, status = "héllo wörld ✓".encode(), 200
        elif self.path == "/payload.bin":
            body, status = PAYLOAD, 200
        else:
            body, status = b"no such thing", 404
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def store_values(db_path, value_name):
    """(full key path, text) of every value of that name in the settings store."""
    with sqlite3.connect(db_path) as db:
        return db.execute(r"""
          WITH RECURSIVE k(id, path) AS (
            SELECT id, CAST(name AS TEXT) FROM reg_keys WHERE parent = 0
            UNION ALL
            SELECT c.id, k.path || '\' || CAST(c.name AS TEXT) FROM reg_keys c JOIN k ON c.parent = k.id)
          SELECT k.path, CAST(v.data AS TEXT) FROM reg_values v JOIN k ON v.key_id = k.id
          WHERE CAST(v.name AS TEXT) = ?""", (value_name,)).fetchall()


class BridgeFamilies(unittest.TestCase):
    """The cases share one running program."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vt-e2e-bridge-")
        cls.env, _ = shell.make_env(cls.root)
        cls.prog_dir = os.path.join(cls.root, "prog")
        os.makedirs(cls.prog_dir)
        cls.program = os.path.join(cls.prog_dir, "veltrisko")
        shutil.copy2(shell.VELTRISKO, cls.program)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        cls.base_url = "http://127.0.0.1:%d" % cls.server.server_address[1]
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.log = open(os.path.join(shell.OUTDIR, "webdriver-bridge.log"), "w")
        cls.wd = shell.WebDriver(cls.env, cls.log, binary=cls.program)
        shell.wait_for("page load", lambda: cls.wd.js(
            "return document.readyState === 'complete' && document.body.getAttribute('data-ready') === '1'"))
        cls.results = {}

    @classmethod
    def tearDownClass(cls):
        cls.wd.close()
        cls.log.close()
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def js_async(self, script, *args):
        return self.wd.call("POST", "/session/%s/execute/async" % self.wd.session,
                            {"script": script, "args": list(args)})

    def test_01_settings_round_trip_into_the_running_users_hive(self):
        r = self.wd.js("""
          const ext = window.external;
          return {set: ext.my_setRegistry('HKEY_CURRENT_USER', 'SOFTWARE\\\\Veltrisko\\\\E2E',
                                          'greeting', arguments[0]),
                  get: ext.my_getRegistry('HKEY_CURRENT_USER', 'SOFTWARE\\\\Veltrisko\\\\E2E',
                                          'greeting', 'fallback'),
                  missing: ext.my_getRegistry('HKEY_CURRENT_USER', 'SOFTWARE\\\\Veltrisko\\\\E2E',
                                              'nothing', 'fallback'),
                  sid: ext.my_getActiveSid()};""", UNICODE_TEXT)
        self.assertEqual("true", r["set"])
        self.assertEqual(UNICODE_TEXT, r["get"])
        self.assertEqual("fallback", r["missing"])
        # Nobody at a console here (or someone): the value is in that user's
        # hive, which for the running user is what the filter reads as its own.
        sid = r["sid"] or "S-1-22-1-%d" % os.getuid()
        store = os.path.join(self.env["XDG_CONFIG_HOME"], "veltrisko", "registry.db")
        self.assertEqual([("HKEY_USERS\\%s\\SOFTWARE\\Veltrisko\\E2E" % sid, UNICODE_TEXT)],
                         store_values(store, "greeting"))
        self.results["registry"] = r["get"][:12]

    def test_02_files_keep_unicode_text(self):
        path = os.path.join(self.root, "notes", "text.txt")
        os.makedirs(os.path.dirname(path))
        r = self.wd.js("""
          const ext = window.external;
          return {write: ext.my_writeFile(arguments[0], arguments[1]),
                  read: ext.my_readFile(arguments[0]),
                  exists: ext.my_isFileExist(arguments[0])};""", path, UNICODE_TEXT)
        self.assertEqual("true", r["write"])
        self.assertEqual(UNICODE_TEXT, r["read"])
        self.assertEqual("true", r["exists"])
        with open(path, "rb") as f:
            self.assertEqual(UNICODE_TEXT.encode("utf-8"), f.read())
        self.results["file"] = r["read"][:12]

    def test_03_exception_list_is_written_beside_the_program(self):
        r = self.wd.js("""
          const ext = window.external;
          const out = {folder: ext.my_getFilePath()};
          out.add1 = typeof ext.my_addExeptionList('0', 'ads.пример.com');
          ext.my_addExeptionList('0', 'tracker.example.org');
          ext.my_deleteExeptionList('0', 'tracker.example.org');
          out.bad = ext.my_addExeptionList('0');
          ext.api_sendMessage('UPDATE_WHITELIST');
          return out;""")
        self.assertEqual(self.prog_dir, r["folder"])
        self.assertEqual("undefined", r["add1"])
        self.assertEqual("bad params", r["bad"])
        with open(os.path.join(self.prog_dir, "white_list_antibanner.txt"), "rb") as f:
            self.assertEqual("ads.пример.com\r\n".encode("utf-8"), f.read())
        self.results["exceptions"] = "ads.пример.com"

    def test_04_database_gate(self):
        path = os.path.join(self.root, "page.sqlite")
        r = self.wd.js("""
          const ext = window.external;
          return [ext.my_dbOpen(arguments[0]),
                  ext.my_dbExec('CREATE TABLE t(x TEXT)'),
                  ext.my_dbExec("INSERT INTO t VALUES('ünïcode ✓')"),
                  ext.my_dbExec('SELECT x FROM t'),
                  ext.my_dbExec('SELECT nonsense FROM nowhere'),
                  ext.my_dbClose(),
                  ext.my_dbExec('SELECT x FROM t')];""", path)
        self.assertEqual(["true", "", "", "ünïcode ✓", "", "true", ""], r)
        with sqlite3.connect(path) as db:
            self.assertEqual([("ünïcode ✓",)], db.execute("SELECT x FROM t").fetchall())
        self.results["db"] = r[3]

    def test_05_counters_read_as_properties(self):
        r = self.wd.js("""
          const ext = window.external;
          return {traffic: '' + ext.my_GetTrafficIO, blocked: '' + ext.my_GetCountBlockURL,
                  fish: '' + ext.my_GetCountAntifishURL, number: Number(ext.my_GetTrafficIO) >= 0};""")
        self.assertRegex(r["traffic"], r"^[0-9]+$")
        self.assertRegex(r["blocked"], r"^[0-9]+$")
        self.assertEqual("0", r["fish"])
        self.assertTrue(r["number"])
        self.results["traffic"] = r["traffic"]

    def test_06_request_object_against_a_loopback_server(self):
        r = self.js_async("""
          const done = arguments[arguments.length - 1];
          const x = window.external.my_getXMLHTTPRequest();
          const states = [];
          x.onreadystatechange = function () {
            states.push(String(x.readyState));
            if (x.readyState == 4)
              done({states, status: String(x.status), text: String(x.responseText),
                    header: String(x.getResponseHeader('Content-Type'))});
          };
          x.open('GET', arguments[0], true);
          x.send();""", self.base_url + "/hello?x=1")
        self.assertEqual("200", r["status"])
        self.assertEqual("héllo wörld ✓", r["text"])
        self.assertEqual("text/plain; charset=utf-8", r["header"])
        # open() reports state 1 once the call has returned, before the
        # states of the answer.
        self.assertEqual(["1", "2", "3", "4"], r["states"])
        # A missing page: the handler still runs to state 4, with that status.
        r = self.js_async("""
          const done = arguments[arguments.length - 1];
          const x = window.external.my_getXMLHTTPRequest();
          x.open('GET', arguments[0], true);
          x.onreadystatechange = () => { if (x.readyState == 4) done(String(x.status)); };
          x.send();""", self.base_url + "/missing")
        self.assertEqual("404", r)
        self.results["xhr"] = "200 héllo"

    def test_07_download_calls_back_with_path_and_status(self):
        target = os.path.join(self.root, "downloads", "deeper", "payload.bin")
        r = self.js_async("""
          const done = arguments[arguments.length - 1];
          let started;
          started = window.external.my_download(arguments[0], arguments[1], function (path, status) {
            done({started, path, status, type: typeof status});
          });""", self.base_url + "/payload.bin", target)
        self.assertEqual({"started": "start", "path": target, "status": 200, "type": "number"}, r)
        with open(target, "rb") as f:
            self.assertEqual(PAYLOAD, f.read())
        bad = self.wd.js("return window.external.my_download(arguments[0], arguments[1], 'x');",
                         self.base_url, target)
        self.assertEqual("bad params", bad)
        self.results["download"] = "%d bytes, %d" % (len(PAYLOAD), r["status"])

    def test_08_error_code_and_command_line(self):
        r = self.wd.js("""
          const ext = window.external;
          let code;
          try { code = ext.getErrorCode(); } catch (e) { code = 'threw'; }
          return {code, cmd: '' + ext.my_getCMDLine, version: ext.my_apiVersion()};""")
        # "" while the filter runs; a start-up failure of the filter ("001",
        # "002") is the same text the page was shown through my_errorShow.
        self.assertIn(r["code"], ("", "001", "002"))
        if r["code"]:
            shell.wait_for("error shown", lambda: self.wd.js(
                "return document.getElementById('error-code').textContent;") == r["code"])
        self.assertEqual("", r["cmd"])
        self.assertEqual("1.5", r["version"])
        self.results["errorCode"] = json.dumps(r["code"])

    def folder_dialog(self, file_name, keys):
        self.wd.js("""
          window.vtDialog = 'not yet'; window.vtDialogDone = false;
          const args = arguments;
          setTimeout(() => {
            window.vtDialog = window.external.my_folderDialog(args[0], 'txt', 'Text files\\\\0*.txt;*.text\\\\0All\\\\0*\\\\0');
            window.vtDialogDone = true;
          }, 10);
          return true;""", file_name)
        wid = shell.wait_for("save dialog", lambda: shell.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^Save As$"], self.env).stdout.split())
        shell.run(["xdotool", "windowfocus", "--sync", wid[0]], self.env)
        for key in keys:
            shell.run(["xdotool", "key", key], self.env)
        shell.wait_for("dialog closed", lambda: self.wd.js("return window.vtDialogDone;"))
        return self.wd.js("return [typeof window.vtDialog, window.vtDialog === undefined ? null : window.vtDialog];")

    def test_09_save_dialog_answers_the_path_or_nothing(self):
        folder = os.path.join(self.root, "dialog")
        os.makedirs(folder)
        self.assertEqual(["string", os.path.join(folder, "report.txt")],
                         self.folder_dialog(os.path.join(folder, "report"), ["Return"]))
        self.assertEqual(["undefined", None],
                         self.folder_dialog(os.path.join(folder, "report"), ["Escape"]))
        self.results["dialog"] = "report.txt / cancel"

    def main_window(self):
        return shell.wait_for("main window", lambda: shell.window_ids(self.env))[0]

    def test_10_copied_text_pastes_into_a_field(self):
        text = "Fehler 001 — ошибка ✓"
        self.assertIsNone(self.wd.js("""
          showScreen(5);
          const f = document.getElementById('host-field');
          f.value = ''; f.focus();
          return window.external.sendCopyText(arguments[0]);""", text))
        shell.run(["xdotool", "windowfocus", "--sync", str(self.main_window())], self.env)
        shell.run(["xdotool", "key", "ctrl+v"], self.env)
        shell.wait_for("pasted text", lambda: self.wd.js(
            "return document.getElementById('host-field').value;") == text)

    def test_11_title_strip_press_moves_the_window(self):
        wid = self.main_window()
        self.wd.js("""
          window.external.my_showWindow();
          window.vtDrags = 0;
          // The page's own handler asks for the drag (the title strip); this
          // one, added later, only counts the presses.
          document.getElementById('titlebar').addEventListener('mousedown', () => {
            window.vtDrags++;
          });""")

        def position():
            out = shell.run(["xdotool", "getwindowgeometry", str(wid)], self.env).stdout
            x, y = out.split("Position:")[1].split()[0].split(",")
            return int(x), int(y)
        start = position()
        shell.run(["xdotool", "mousemove", str(start[0] + 300), str(start[1] + 20)], self.env)
        shell.run(["xdotool", "mousedown", "1"], self.env)
        # The move starts once the page's handler has asked for it.
        shell.wait_for("drag asked", lambda: self.wd.js("return window.vtDrags;") == 1)
        for step in range(1, 6):
            shell.run(["xdotool", "mousemove", str(start[0] + 300 + 30 * step),
                       str(start[1] + 20 + 20 * step)], self.env)
        shell.run(["xdotool", "mouseup", "1"], self.env)
        shell.wait_for("window moved", lambda: position() == (start[0] + 150, start[1] + 100))
        self.results["drag"] = "%s -> %s" % (start, position())

    def test_12_refresh_reloads_the_page_and_the_bridge_still_answers(self):
        self.wd.js("window.vtMarker = 7; window.external.my_refresh();")

        def reloaded():
            try:
                return self.wd.js("return window.vtMarker === undefined && "
                                  "document.readyState === 'complete' && "
                                  "window.external.my_apiVersion();")
            except AssertionError:
                return None  # the document is being replaced
        self.assertEqual("1.5", shell.wait_for("reloaded page", reloaded))

    def test_99_screenshot_after_the_calls(self):
        self.wd.js("""
          window.external.my_showWindow();
          const pre = document.createElement('pre');
          pre.id = 'bridge-results';
          pre.style.cssText = 'font: 13px monospace; background: #eef; padding: 6px; margin: 6px;';
          pre.textContent = Object.entries(arguments[0]).map(([k, v]) => k + ': ' + v).join('\\n');
          document.body.appendChild(pre);""", self.results)
        path = os.path.join(shell.OUTDIR, "bridge-screenshot.png")
        wid = self.main_window()
        shell.wait_for("the page painted", lambda: shell.painted(self.env, wid, path),
                       timeout=15, step=0.5)


if __name__ == "__main__":
    sys.exit(shell.main(timeout=170))
