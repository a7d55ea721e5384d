#!/usr/bin/env python3
"""The demo's screenshot (tools/demo/screenshot.py) of a page behind HTTP
Digest credentials, as the player's web interface asks for them: it is
taken once the page has loaded, however late a part of it comes, and when
no page can be had it says why Chromium could not be driven and leaves no
file."""

import hashlib
import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

SCREENSHOT = Path(__file__).resolve().parents[2] / "tools" / "demo" / "screenshot.py"
REALM, USER, PASSWORD = "vantrel", "technician", "1234"
# Longer than any fixed wait a screenshot might settle for.
LATE_SECONDS = 8


RELOADING = b"""<html><body><h1>Timeline</h1><script>
window.addEventListener('load', function() {
  if (!window.sessionStorage.getItem('seen')) {
    window.sessionStorage.setItem('seen', '1');
    location.reload();
    return;
  }
  setInterval(function() {
    if (window.sessionStorage.getItem('timeline_auto_reload') != 'off') location.reload();
  }, 2000);
});
</script></body></html>"""


def digest_ok(header, method):
    fields = {}
    for part in header[len("Digest "):].split(","):
        key, _, value = part.strip().partition("=")
        fields[key] = value.strip('"')
    ha1 = hashlib.md5(("%s:%s:%s" % (USER, REALM, PASSWORD)).encode()).hexdigest()
    ha2 = hashlib.md5(("%s:%s" % (method, fields.get("uri", ""))).encode()).hexdigest()
    expected = hashlib.md5(("%s:%s:%s:%s:%s:%s" % (ha1, fields.get("nonce"), fields.get("nc"), fields.get("cnonce"),
                                                   fields.get("qop"), ha2)).encode()).hexdigest()
    return fields.get("username") == USER and fields.get("response") == expected


class Page(http.server.BaseHTTPRequestHandler):
    served_late = None

    def do_GET(self):
        if not digest_ok(self.headers.get("Authorization", ""), "GET"):
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Digest realm="%s", qop="auth", nonce="n%d"' % (REALM, time.time()))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/reloading.html":
            # As the player's timeline page: it reloads itself at its first
            # load and then whenever the timeline changes, unless its
            # setting says not to.
            body, kind = RELOADING, "text/html"
        elif self.path == "/late.gif":
            # The page is drawn without it; its load waits for it.
            time.sleep(LATE_SECONDS)
            body, kind = b"GIF89a\x01\x00\x01\x00\x00\x00\x00;", "image/gif"
            Page.served_late = time.time()
        else:
            body, kind = b"<html><body><h1>Timeline</h1><img src=/late.gif></body></html>", "text/html"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@unittest.skipIf(shutil.which("chromium") is None, "chromium (Debian package) is not installed")
class Screenshot(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="demo-screenshot-")
        self.out = os.path.join(self.dir, "timeline.png")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def shoot(self, url):
        return subprocess.run(["/usr/bin/python3", str(SCREENSHOT), url, USER, PASSWORD, self.out, "150"],
                              capture_output=True, text=True, timeout=200)

    def shoot_served(self, path):
        """The screenshot of path on a page server of the test's own; asserts it is a PNG."""
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            run = self.shoot("http://127.0.0.1:%d%s" % (server.server_address[1], path))
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_waits_for_the_load_of_a_page_behind_digest_credentials(self):
        self.shoot_served("/timeline.html")
        self.assertIsNotNone(Page.served_late)
        self.assertGreaterEqual(os.path.getmtime(self.out), Page.served_late, "taken before the page had loaded")

    def test_takes_a_page_that_reloads_itself(self):
        self.shoot_served("/reloading.html")

    def test_says_why_when_no_page_can_be_had(self):
        # Bound and never listening: every connection to it is refused.
        with socket.socket() as refusing:
            refusing.bind(("127.0.0.1", 0))
            run = self.shoot("http://127.0.0.1:%d/timeline.html" % refusing.getsockname()[1])
        self.assertEqual(run.returncode, 2)
        self.assertIn("Chromium could not be driven: ", run.stderr)
        self.assertFalse(os.path.exists(self.out), "a file was left")


if __name__ == "__main__":
    unittest.main()
