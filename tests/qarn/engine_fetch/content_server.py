#!/usr/bin/env python3
"""Content service for the track download tests: python3 content_server.py CERT KEY.

Prints "PORT <n>" once it listens on 127.0.0.1. GET /v1/tracks/<id>?... picks
the reply by the id; every reply tells the target it was asked for
(X-Seen-Target) and the Authorization it got (X-Seen-Auth, "-" for none)."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from loopback_https import read_request, serve_forever  # noqa: E402

AUDIO = bytes((i * 7 + (i >> 9)) % 251 for i in range(200000))
ETAG = '"audio-v1"'


def reply(conn, status, headers, body=b""):
    head = "HTTP/1.1 %s\r\n" % status
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    conn.sendall(head.encode() + b"\r\n" + body)


def serve_audio(conn, seen, range_header, content_type="audio/ogg", honour_range=True, pause=0.0):
    start = 0
    if honour_range and range_header.startswith("bytes="):
        start = int(range_header[len("bytes="):].rstrip("-"))
    body = AUDIO[start:]
    headers = seen + [("Content-Type", content_type), ("ETag", ETAG), ("Content-Length", len(body))]
    if start:
        reply(conn, "206 Partial Content", headers + [("Content-Range", "bytes %d-%d/%d" % (
            start, len(AUDIO) - 1, len(AUDIO)))])
    else:
        reply(conn, "200 OK", headers)
    for i in range(0, len(body), 16384):
        conn.sendall(body[i:i + 16384])
        if pause:
            time.sleep(pause)


def handle(conn):
    request = read_request(conn)
    if request is None:
        return
    _, target, headers, _ = request
    path, _, _ = target.partition("?")
    seen = [("X-Seen-Target", target), ("X-Seen-Auth", headers.get("authorization", "-"))]
    track = path.rsplit("/", 1)[-1]
    rng = headers.get("range", "")
    if path.startswith("/audio/"):
        serve_audio(conn, seen, rng)
    elif track == "moved":
        reply(conn, "302 Found", seen + [("Location", "/audio/moved?sig=1"), ("Content-Length", 0)])
    elif track == "missing":
        reply(conn, "404 Not Found", seen + [("Content-Length", 4)], b"gone")
    elif track == "blocked":
        reply(conn, "451 Unavailable For Legal Reasons", seen + [("Content-Length", 0)])
    elif track == "stall":
        reply(conn, "200 OK", seen + [("Content-Type", "audio/ogg"), ("Content-Length", 1000)], b"x" * 10)
        time.sleep(30)
    elif track == "empty":
        reply(conn, "200 OK", seen + [("Content-Type", "audio/ogg"), ("Content-Length", 0)])
    elif track == "whole":
        serve_audio(conn, seen, rng, honour_range=False)
    elif track == "badrange":
        reply(conn, "206 Partial Content", seen + [("Content-Type", "audio/ogg"), ("Content-Length", 10),
                                                   ("Content-Range", "bytes 0-9/200000")], AUDIO[:10])
    elif track == "m4a":
        serve_audio(conn, seen, rng, content_type="audio/x-m4a")
    elif track == "slow":
        serve_audio(conn, seen, rng, content_type="audio/ogg; codecs=vorbis", pause=0.05)
    else:
        serve_audio(conn, seen, rng)


if __name__ == "__main__":
    serve_forever(sys.argv[1], sys.argv[2], handle)
