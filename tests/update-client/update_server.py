#!/usr/bin/env python3
"""HTTPS update server for the update client's tests, on loopback only.

Requires a client certificate signed by the test CA. Prints its port on the
first line of standard output, logs every request as one JSON line, and ends
when its standard input closes or after --lifetime seconds.

Routes (GET):
  /file/NAME              the file NAME of --root, as application/x-tar, with
                          an entity tag; 304 when If-None-Match matches it
  /redirect/N/NAME        N redirects in all, the last to /file/NAME
  /link/VERSION/NAME      a JSON link reply offering VERSION at /file/NAME
  /notype/NAME            the file without a Content-Type
  /gzip/NAME              the file gzip-coded, without Content-Length
  /stall                  headers, a few bytes, then silence
  /status/CODE            an empty answer with that status
"""
import argparse
import gzip
import http.server
import json
import os
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=int, default=300)
    args = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def record(self):
            entry = {"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
            with log_lock, open(args.log, "a") as f:
                f.write(json.dumps(entry) + "\n")

        def send_body(self, status, body, content_type=None, extra=()):
            self.send_response(status)
            if content_type is not None:
                self.send_header("Content-Type", content_type)
            for name, value in extra:
                self.send_header(name, value)
            if not any(name == "Content-Length" for name, _ in extra):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def serve_file(self, name, content_type="application/x-tar", coding=None):
            path = os.path.join(args.root, os.path.basename(name))
            if not os.path.isfile(path):
                return self.send_body(404, b"")
            tag = '"tag-%s-%d"' % (os.path.basename(name), os.path.getsize(path))
            if self.headers.get("If-None-Match") == tag:
                return self.send_body(304, b"", extra=[("ETag", tag)])
            if coding == "gzip":
                with open(path, "rb") as f:
                    body = gzip.compress(f.read())
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Encoding", "gzip")
                self.send_header("ETag", tag)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = True
                return
            size = os.path.getsize(path)
            self.send_response(200)
            if content_type is not None:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(size))
            self.send_header("ETag", tag)
            self.end_headers()
            with open(path, "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    self.wfile.write(chunk)

        def do_GET(self):
            self.record()
            parts = self.path.split("/")[1:]
            kind = parts[0] if parts else ""
            if kind == "file" and len(parts) == 2:
                return self.serve_file(parts[1])
            if kind == "notype" and len(parts) == 2:
                return self.serve_file(parts[1], content_type=None)
            if kind == "gzip" and len(parts) == 2:
                return self.serve_file(parts[1], coding="gzip")
            if kind == "redirect" and len(parts) == 3:
                left = int(parts[1])
                target = "/file/%s" % parts[2] if left <= 1 else "/redirect/%d/%s" % (left - 1, parts[2])
                return self.send_body(302, b"moved", "text/plain", [("Location", target)])
            if kind == "link" and len(parts) == 3:
                port = self.server.server_address[1]
                reply = {"id": "7", "version": parts[1], "type": "rootfs", "platform": "omdal",
                         "link": "https://127.0.0.1:%d/file/%s" % (port, parts[2])}
                return self.send_body(200, json.dumps(reply).encode(), "Application/JSON;charset=UTF-8")
            if kind == "badlink":
                return self.send_body(200, b"{not json", "application/json")
            if kind == "stall":
                self.send_response(200)
                self.send_header("Content-Type", "application/x-tar")
                self.send_header("Content-Length", "100000")
                self.end_headers()
                self.wfile.write(b"\0" * 100)
                self.wfile.flush()
                time.sleep(30)
                return
            if kind == "status" and len(parts) == 2:
                return self.send_body(int(parts[1]), b"", "text/plain")
            return self.send_body(404, b"", "text/plain")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.load_verify_locations(args.ca)
    context.verify_mode = ssl.CERT_REQUIRED
    server.socket = context.wrap_socket(server.socket, server_side=True)

    def stop_when_unwanted():
        deadline = time.monotonic() + args.lifetime
        watcher = threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True)
        watcher.start()
        while time.monotonic() < deadline:
            time.sleep(1)
        os._exit(0)

    threading.Thread(target=stop_when_unwanted, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
