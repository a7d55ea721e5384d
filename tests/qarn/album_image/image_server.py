#!/usr/bin/env python3
"""Album-image host for the album-image tests: python3 image_server.py CERT KEY.

Prints "PORT <n>" once it listens on 127.0.0.1, then one line per request:
"GOT <target> auth=<Authorization or ->". The reply is chosen by the path."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from loopback_https import read_request, serve_forever  # noqa: E402


def image_bytes(name, size=3000):
    """The bytes the tests expect for an image name."""
    seed = sum(name.encode())
    return bytes((i * 31 + seed) % 256 for i in range(size))


def reply(conn, status, headers, body=b""):
    head = "HTTP/1.1 %s\r\n" % status
    for name, value in headers + [("Content-Length", len(body)), ("Connection", "close")]:
        head += "%s: %s\r\n" % (name, value)
    conn.sendall(head.encode() + b"\r\n" + body)


def handle(conn):
    request = read_request(conn)
    if request is None:
        return
    _, target, headers, _ = request
    print("GOT %s auth=%s" % (target, headers.get("authorization", "-")), flush=True)
    path = target.partition("?")[0]
    kind, _, name = path.strip("/").partition("/")
    if kind == "img":
        reply(conn, "200 OK", [("Content-Type", "image/jpeg")], image_bytes(name))
    elif kind == "png":
        reply(conn, "200 OK", [("Content-Type", "image/png")], image_bytes(name))
    elif kind == "html":
        reply(conn, "200 OK", [("Content-Type", "text/html; charset=utf-8")], b"<html>no image</html>")
    elif kind == "big":
        reply(conn, "200 OK", [("Content-Type", "image/jpeg")], b"\xff" * (5 * 1024 * 1024))
    elif kind == "empty":
        reply(conn, "200 OK", [("Content-Type", "image/jpeg")])
    elif kind == "moved":
        reply(conn, "302 Found", [("Location", "/img/" + name)])
    elif kind == "plain":
        reply(conn, "302 Found", [("Location", "http://127.0.0.1:9/img/" + name)])
    elif kind == "down":
        reply(conn, "503 Service Unavailable", [])
    else:
        reply(conn, "404 Not Found", [], b"gone")


if __name__ == "__main__":
    serve_forever(sys.argv[1], sys.argv[2], handle)
