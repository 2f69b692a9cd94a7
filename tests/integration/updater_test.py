"""The page's update check, download and installation, end to end: a build of the program that
trusts a key made for the tests fetches its feed from a local HTTP server on 127.0.0.1, installs
a package whose minisign signature verifies and refuses one that was altered."""

import base64
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, Driven, RECORD_EVENTS, wait_for  # noqa: E402

PROGRAM = os.environ.get("VIDLARK_E2E_UPDATER_BIN", "")
PORT = int(os.environ.get("VIDLARK_E2E_UPDATER_PORT", "0"))
KEY = os.environ.get("VIDLARK_E2E_UPDATER_KEY", "")


class Feed(http.server.ThreadingHTTPServer):
    """Serves the feed and one package; what it serves is set by the test."""

    def __init__(self):
        self.files = {}
        self.requests = []
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                feed.requests.append(self.path)
                body = feed.files.get(self.path)
                if body is None:
                    self.send_response(404)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", PORT), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def publish(self, version, package, signature):
        url = f"http://127.0.0.1:{PORT}/packages/vidlark-{version}"
        self.files["/packages/vidlark-" + version] = package
        self.files["/downloads/vidlark/latest.json"] = json.dumps({
            "version": version, "notes": "修复", "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": url, "signature": signature}},
        }).encode()

    def close(self):
        self.shutdown()
        self.server_close()


def sign(path):
    subprocess.run(["minisign", "-S", "-s", KEY, "-m", path, "-t", "vidlark test release"],
                   check=True, capture_output=True, input=b"")
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


@unittest.skipUnless(PROGRAM and PORT and KEY, "needs the test build (run through ctest)")
class Update(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop(sound=False)
        self.addCleanup(self.desktop.close)
        self.feed = Feed()
        self.addCleanup(self.feed.close)
        # The update replaces the running executable: run a copy of it.
        self.program = os.path.join(self.desktop.dir, "vidlark")
        shutil.copy2(PROGRAM, self.program)
        with open(self.program, "rb") as f:
            self.original = f.read()
        # The new release: a script that says it ran, and with which arguments.
        self.package = (b'#!/bin/sh\necho "vidlark 1.0.5 $*" > "$HOME/restarted"\n' +
                        b"# padding\n" * 400)
        self.package_path = os.path.join(self.desktop.dir, "package")
        with open(self.package_path, "wb") as f:
            f.write(self.package)
        self.signature = sign(self.package_path)

    def drive(self):
        app = Driven(self.desktop, program=self.program)
        self.addCleanup(app.close)
        return app

    def installed(self):
        with open(self.program, "rb") as f:
            return f.read()

    def test_a_signed_newer_release_is_installed_with_progress(self):
        self.feed.publish("1.0.5", self.package, self.signature)
        app = self.drive()
        app.execute(RECORD_EVENTS)
        update = app.invoke("plugin:updater|check")
        self.assertTrue(update["ok"], update)
        offer = update["value"]
        self.assertEqual((offer["version"], offer["currentVersion"], offer["body"], offer["date"]),
                         ("1.0.5", "1.0.4", "修复", "2026-12-01T00:00:00Z"))
        done = app.invoke("plugin:updater|download_and_install",
                          {"rid": offer["rid"], "onEvent": "update-channel"})
        self.assertTrue(done["ok"], done)
        self.assertEqual(self.installed(), self.package)
        self.assertTrue(os.access(self.program, os.X_OK))
        seen = wait_for(lambda: (lambda s: s if s and s[-1]["payload"]["event"] == "Finished"
                                 else None)(app.execute("return window.__seen")),
                        what="the Finished event")
        events = [e["payload"]["event"] for e in seen if e["event"] == "update-channel"]
        self.assertEqual(events[0], "Started")
        self.assertEqual(events[-1], "Finished")
        received = sum(e["payload"]["data"]["chunkLength"] for e in seen
                       if e["payload"]["event"] == "Progress")
        self.assertEqual(received, len(self.package))

        # The page's relaunch: the program ends in order and starts the installed release.
        app.execute("window.dispatchEvent(new CustomEvent('vidlark:ipc-request', {detail: "
                    "JSON.stringify({id: 1, cmd: 'plugin:process|restart', args: {}})})); "
                    "return 0")
        marker = os.path.join(self.desktop.env["HOME"], "restarted")
        wait_for(lambda: os.path.exists(marker) and os.path.getsize(marker) > 0,
                 what="the new release to run")
        with open(marker) as f:
            self.assertEqual(f.read().strip(), "vidlark 1.0.5 --automation")
        log = app.log()
        self.assertIn("影雀退出", log)
        self.assertIn("全局快捷键已注销", log)

    def test_an_altered_package_or_signature_is_refused_and_nothing_changes(self):
        altered = bytearray(self.package)
        altered[10] ^= 1
        other = os.path.join(self.desktop.dir, "other")
        with open(other, "wb") as f:
            f.write(b"something else")
        cases = [("altered package", bytes(altered), self.signature),
                 ("signature of another file", self.package, sign(other))]
        app = self.drive()
        for name, package, signature in cases:
            with self.subTest(name):
                self.feed.publish("1.0.5", package, signature)
                offer = app.invoke("plugin:updater|check")["value"]
                done = app.invoke("plugin:updater|download_and_install", {"rid": offer["rid"]})
                self.assertFalse(done["ok"], done)
                self.assertEqual(self.installed(), self.original)

    def test_no_offer_when_the_feed_is_not_newer(self):
        app = self.drive()
        for version in ("1.0.4", "1.0.3", "0.9.9"):
            with self.subTest(version):
                self.feed.publish(version, self.package, self.signature)
                reply = app.invoke("plugin:updater|check")
                self.assertEqual((reply["ok"], reply["value"]), (True, None))


if __name__ == "__main__":
    unittest.main(verbosity=2)
