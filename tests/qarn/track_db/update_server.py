#!/usr/bin/env python3
"""Content service for the track update-check tests: python3 update_server.py CERT KEY.

Prints "PORT <n>" once it listens on 127.0.0.1. HEAD /v1/tracks/<id>?... picks
the answer by the id; every answer tells what it was asked: the verb
(X-Seen-Method), the target (X-Seen-Target), and the Authorization, accept and
If-None-Match headers it got (X-Seen-Auth, X-Seen-Accept, X-Seen-Inm; "-" for
a header that was not sent)."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from loopback_https import read_request, serve_forever  # noqa: E402

CURRENT = '"audio-v2"'


def reply(conn, status, headers):
    head = "HTTP/1.1 %s\r\n" % status
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    conn.sendall(head.encode() + b"\r\n")


def handle(conn):
    request = read_request(conn)
    if request is None:
        return
    method, target, headers, _ = request
    path, _, _ = target.partition("?")
    inm = headers.get("if-none-match")
    seen = [("X-Seen-Method", method), ("X-Seen-Target", target),
            ("X-Seen-Auth", headers.get("authorization", "-")), ("X-Seen-Accept", headers.get("accept", "-")),
            ("X-Seen-Inm", "-" if inm is None else inm)]
    track = path.rsplit("/", 1)[-1]
    # A HEAD answer announces the audio's length but carries no byte of it.
    audio = [("Content-Type", "audio/ogg"), ("Content-Length", 200000)]
    if path.startswith("/audio/") or track.startswith("current"):
        if inm == CURRENT:
            reply(conn, "304 Not Modified", seen + [("ETag", CURRENT)])
        else:
            reply(conn, "200 OK", seen + audio + [("ETag", CURRENT)])
    elif track.startswith("moved"):
        reply(conn, "302 Found", seen + [("Location", "/audio/moved?sig=1"), ("Content-Length", 0)])
    elif track == "downgrade":
        reply(conn, "302 Found", seen + [("Location", "http://localhost:1/audio/x"), ("Content-Length", 0)])
    elif track == "notag":
        reply(conn, "200 OK", seen + audio)
    elif track.startswith("ignores"):
        # Answers 200 whatever If-None-Match says.
        reply(conn, "200 OK", seen + audio + [("ETag", CURRENT)])
    elif track == "missing":
        reply(conn, "404 Not Found", seen + [("Content-Length", 0)])
    elif track == "blocked":
        reply(conn, "451 Unavailable For Legal Reasons", seen + [("Content-Length", 0)])
    elif track == "teapot":
        reply(conn, "418 I'm a teapot", seen + [("Content-Length", 0)])
    elif track == "broken":
        reply(conn, "503 Service Unavailable", seen + [("Content-Length", 0)])
    elif track == "garbage":
        conn.sendall(b"HTTP/1.1 two hundred\r\nETag: \"x\"\r\n\r\n")
    elif track == "hugeheader":
        conn.sendall(b"HTTP/1.1 200 OK\r\nETag: \"" + b"e" * 100000 + b"\"\r\n\r\n")
    elif track == "hangup":
        return
    elif track == "stall":
        time.sleep(30)
    else:
        reply(conn, "500 Internal Server Error", seen + [("Content-Length", 0)])


if __name__ == "__main__":
    serve_forever(sys.argv[1], sys.argv[2], handle)
