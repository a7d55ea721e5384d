#!/usr/bin/env python3
"""Content service for the engine tests: python3 track_server.py CERT KEY DIR.

Prints "PORT <n>" once it listens on 127.0.0.1. GET /v1/tracks/<id>?... serves
the file DIR/<id> with its Content-Type, an ETag and Range; the id picks
special replies: "missing" 404, "blocked" 451, "stall" a few bytes and then
silence. Ids beginning "m4a-" come as audio/x-m4a, "slow-" in small pieces
with pauses, "cut-" end half-way through a reply that starts at byte 0. A HEAD
(the player's entity-tag check) gets the headers, or 304 when If-None-Match
holds the track's tag. Each request is printed as "<method> <id> <first byte>"."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from loopback_https import read_request, serve_forever  # noqa: E402

DIR = sys.argv[3]


def reply(conn, status, headers, body=b""):
    head = "HTTP/1.1 %s\r\n" % status
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    conn.sendall(head.encode() + b"\r\n" + body)


def handle(conn):
    request = read_request(conn)
    if request is None:
        return
    method, target, headers, _ = request
    track = target.partition("?")[0].rsplit("/", 1)[-1]
    rng = headers.get("range", "")
    start = int(rng[len("bytes="):].rstrip("-")) if rng.startswith("bytes=") else 0
    print("%s %s %d" % (method, track, start), flush=True)
    if track == "missing":
        reply(conn, "404 Not Found", [("Content-Length", 4)], b"gone")
        return
    if track == "blocked":
        reply(conn, "451 Unavailable For Legal Reasons", [("Content-Length", 0)])
        return
    if track == "stall":
        reply(conn, "200 OK", [("Content-Type", "audio/ogg"), ("Content-Length", 100000)], b"OggS")
        time.sleep(30)
        return
    path = os.path.join(DIR, track)
    if not os.path.isfile(path):
        reply(conn, "404 Not Found", [("Content-Length", 0)])
        return
    with open(path, "rb") as f:
        audio = f.read()
    mime = "audio/x-m4a" if track.startswith("m4a-") else (
        "audio/pcm" if track.endswith(".wav") else "audio/ogg")
    body = audio[start:]
    etag = '"%s-v1"' % track
    out = [("Content-Type", mime), ("ETag", etag), ("Content-Length", len(body))]
    if method == "HEAD":
        if headers.get("if-none-match") == etag:
            reply(conn, "304 Not Modified", [("ETag", etag)])
        else:
            reply(conn, "200 OK", out)
        return
    if start:
        reply(conn, "206 Partial Content", out + [("Content-Range", "bytes %d-%d/%d" % (
            start, len(audio) - 1, len(audio)))])
    else:
        reply(conn, "200 OK", out)
    if track.startswith("cut-") and start == 0:
        conn.sendall(body[:len(body) // 2])
        return
    piece = 1024 if track.startswith("slow-") else 16384
    for i in range(0, len(body), piece):
        conn.sendall(body[i:i + piece])
        if track.startswith("slow-"):
            time.sleep(0.01)


if __name__ == "__main__":
    serve_forever(sys.argv[1], sys.argv[2], handle)
